// A KMP session dialled into memory: the server's direction is the fuzz input, what the
// session writes goes nowhere. Each input connects, reads until the first error and
// closes, leaving no thread behind.
//
// Input: [pieces u8][mode u8][the server's bytes...]
//   pieces: reads alternate between (low nibble + 1) bytes and (high nibble * 300) bytes,
//           0 meaning as much as the reader asks for, so frames arrive cut anywhere;
//   mode:   bit 0 publishes instead of playing (sender and reader threads run and the
//           target leaves the reading to them); bits 1-3 are how many media frames the
//           owner queues for the sender.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "protocol/flv/flv.h"
#include "protocol/kmp/kmp.h"

namespace {

using namespace pacelens;
using namespace std::chrono_literals;

class FuzzConn final : public kmp::Conn {
 public:
  FuzzConn(const uint8_t* data, size_t size, uint8_t pieces)
      : data_(data), size_(size), small_((pieces & 15) + 1), large_(size_t(pieces >> 4) * 300) {}

  IoResult Read(std::span<uint8_t> buf) override {
    if (closed_.load()) return {0, Error("closed")};
    if (buf.empty()) return {};
    if (pos_ >= size_) return {0, ErrEOF()};
    size_t limit = (reads_++ % 2 == 0) ? small_ : large_;
    if (limit == 0) limit = buf.size();
    const size_t n = std::min({buf.size(), limit, size_ - pos_});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return {n, {}};
  }

  // The keep-alive, sender and closing paths may write from other threads.
  IoResult Write(std::span<const uint8_t> buf) override {
    if (closed_.load()) return {0, Error("closed")};
    std::lock_guard lk(mu_);
    last_.assign(buf.begin(), buf.end());
    return {buf.size(), {}};
  }

  void Close() override { closed_.store(true); }

  std::vector<uint8_t> lastWrite() {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  const uint8_t* data_;
  size_t size_, small_, large_, pos_ = 0;
  uint64_t reads_ = 0;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::vector<uint8_t> last_;
};

std::vector<uint8_t> closingFrame() {
  AVPacket pkt;
  pkt.TypeID = kmp::kFrameClose;
  return flv::CreateTag(pkt);
}

void checkDelivered(const AVPacket& pkt) {
  const bool media = pkt.TypeID == 8 || pkt.TypeID == 9 || pkt.TypeID == 18;
  const int64_t chunk = pkt.TypeID == 8 ? 6 : pkt.TypeID == 9 ? 7 : 5;
  if (!media || pkt.ChunkID != chunk || pkt.StreamID != 1 || pkt.Body.size() != pkt.Length) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t pieces = data[0];
  const uint8_t mode = data[1];
  const bool publish = mode & 1;
  FuzzConn* conn = nullptr;  // owned by the session

  auto session =
      std::make_unique<kmp::Kmp>(NewBaseClient("kmp"), std::make_shared<kmp::DataQueue>(16),
                                 std::make_shared<kmp::DoneSignal>(), /*keepAliveTimeout=*/10);
  // No tick falls within one input, and the goodbye needs no time to travel in memory.
  session->closePause = 0ms;
  session->dial = [&](const std::string&, const std::string&, std::chrono::steady_clock::time_point,
                      std::unique_ptr<kmp::Conn>& c) {
    auto mem = std::make_unique<FuzzConn>(data + 2, size - 2, pieces);
    conn = mem.get();
    c = std::move(mem);
    return Error();
  };

  if (!session->connect("kmp://127.0.0.1:6935/live/stream?sign=1", publish)) {
    if (publish) {
      for (int i = 0; i < ((mode >> 1) & 7); ++i) {
        AVPacket pkt;
        pkt.TypeID = 9;
        pkt.Timestamp = uint32_t(i * 40);
        std::vector<uint8_t> body(size_t(i) + 1, uint8_t(i));
        pkt.Length = uint32_t(body.size());
        pkt.Body = body;
        session->dataChan->Push(flv::CreateTag(pkt));
      }
    } else {
      // Every frame takes at least 15 bytes, so the input runs out well before the bound.
      for (size_t i = 0; i <= size; ++i) {
        AVPacket pkt;
        if (session->ReadMessage(pkt)) break;
        checkDelivered(pkt);
      }
    }
  }
  session->Close();
  // A session that dialled says goodbye; playing, nothing can follow it.
  if (conn == nullptr || (!publish && conn->lastWrite() != closingFrame())) std::abort();
  session.reset();  // joins the keep-alive (and publishing) threads
  return 0;
}
