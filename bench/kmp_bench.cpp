// The KMP read path without a network: frames parsed through the session's 4096-byte
// buffered reader into packets with their own storage, control frames skipped on the way.
#include <benchmark/benchmark.h>

#include <cstring>

#include "protocol/flv/flv.h"
#include "protocol/kmp/kmp.h"

namespace {

using namespace pacelens;

std::vector<uint8_t> frameOf(uint8_t type, uint32_t ts, size_t size) {
  std::vector<uint8_t> data(size, 0x5A);
  AVPacket pkt;
  pkt.TypeID = type;
  pkt.Timestamp = ts;
  pkt.Length = uint32_t(size);
  pkt.Body = data;
  return flv::CreateTag(pkt);
}

// Serves the reply, then the same stream bytes over and over, in reads of at most
// `chunk` bytes (what a KCP session hands out per read).
class LoopConn final : public kmp::Conn {
 public:
  LoopConn(std::vector<uint8_t> reply, std::vector<uint8_t> stream, size_t chunk)
      : reply_(std::move(reply)), stream_(std::move(stream)), chunk_(chunk) {}
  IoResult Read(std::span<uint8_t> buf) override {
    if (replyPos_ < reply_.size()) {
      size_t n = std::min(buf.size(), reply_.size() - replyPos_);
      std::memcpy(buf.data(), reply_.data() + replyPos_, n);
      replyPos_ += n;
      return {n, {}};
    }
    size_t n = std::min({buf.size(), stream_.size() - pos_, chunk_});
    std::memcpy(buf.data(), stream_.data() + pos_, n);
    pos_ = (pos_ + n) % stream_.size();
    return {n, {}};
  }
  IoResult Write(std::span<const uint8_t> buf) override { return {buf.size(), {}}; }
  void Close() override {}

 private:
  std::vector<uint8_t> reply_, stream_;
  size_t chunk_, replyPos_ = 0, pos_ = 0;
};

// A stream of video frames of the given size, each followed by a 250-byte audio frame,
// with a keep-alive answer (type 2) every 50 frames.
void BM_ReadMessage(benchmark::State& state) {
  const size_t videoSize = size_t(state.range(0));
  std::vector<uint8_t> stream;
  for (uint32_t i = 0; i < 100; i++) {
    auto v = frameOf(9, i * 40, videoSize);
    auto a = frameOf(8, i * 40 + 20, 250);
    stream.insert(stream.end(), v.begin(), v.end());
    stream.insert(stream.end(), a.begin(), a.end());
    if (i % 50 == 0) {
      auto k = frameOf(2, 0, 0);
      stream.insert(stream.end(), k.begin(), k.end());
    }
  }
  kmp::Kmp session(NewBaseClient("kmp"), nullptr, nullptr, 3600);
  session.closePause = std::chrono::milliseconds(0);
  session.dial = [&](const std::string&, const std::string&, std::chrono::steady_clock::time_point,
                     std::unique_ptr<kmp::Conn>& conn) {
    conn = std::make_unique<LoopConn>(frameOf(2, 0, 0), stream, 16 * 1326);
    return Error();
  };
  if (Error err = session.connect("kmp://127.0.0.1/live/stream", false)) {
    state.SkipWithError(err.text().c_str());
    return;
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    AVPacket pkt;
    if (Error err = session.ReadMessage(pkt)) {
      state.SkipWithError(err.text().c_str());
      break;
    }
    bytes += pkt.Length + 15;
    benchmark::DoNotOptimize(pkt.Body.data());
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations());
  session.Close();
}
BENCHMARK(BM_ReadMessage)->Arg(1000)->Arg(5000)->Arg(50000);

}  // namespace
