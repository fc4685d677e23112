// Arbitrary bytes as what a peer sends after the handshake, read by a session through
// an in-memory connection: as the read loop of a player (first byte even) or as the
// command exchange that answers everything (first byte odd). Whatever comes, no crash,
// no read outside a buffer, and memory bounded by the reassembly limit.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/rtmp/rtmp.h"
#include "utils/log/log.h"

namespace {

using namespace pacelens;

// Reads the input, then EOF; writes go nowhere.
class InputConn final : public net::Conn {
 public:
  InputConn(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  IoResult Read(std::span<uint8_t> buf) override {
    if (pos_ >= size_) return {0, ErrEOF()};
    const size_t n = std::min(buf.size(), size_ - pos_);
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  IoResult Write(std::span<const uint8_t> buf) override { return {buf.size(), {}}; }
  void SetReadDeadline(Clock::time_point) override {}
  void Close() override {}

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log::setWriter([](std::string_view) {});  // status lines would only slow the run down
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const bool exchange = data[0] & 1;
  auto r = rtmp::NewRtmp();
  r->inMessages.bufferLimit = 1 << 20;  // the same check as the default, cheaper to reach
  r->keepAlivePeriod = std::chrono::hours(1);
  r->setConn(std::make_shared<InputConn>(data + 1, size - 1));
  for (int i = 0; i < 100000; ++i) {
    if (exchange) {
      auto [msg, err] = r->readOneMessage();
      if (err) break;
      r->handleMessage(msg);  // errors of one command do not stop the next
    } else {
      auto [msg, err] = r->ReadMessage();
      if (err) break;
      uint8_t sum = 0;
      for (uint8_t b : msg.Body) sum ^= b;  // every byte of a returned body is readable
      volatile uint8_t sink = sum;
      (void)sink;
    }
  }
  return 0;
}
