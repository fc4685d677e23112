// ParseTag and the Flv reader over an in-memory stream shaped like a live one: per
// video frame two AAC frames; video frames of a few KB with a keyframe of 60 KB every
// 25 frames. Reported as tags/s and bytes/s.
#include <benchmark/benchmark.h>

#include <vector>

#include "protocol/flv/flv.h"

namespace {

using namespace pacelens;

std::vector<uint8_t> makeStream(size_t frames) {
  std::vector<uint8_t> out = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
  auto add = [&](uint8_t type, uint32_t ts, uint32_t size) {
    AVPacket p;
    p.TypeID = type;
    p.Timestamp = ts;
    p.Length = size;
    p.setBody(std::vector<uint8_t>(size, 0x5A));
    std::vector<uint8_t> tag = flv::CreateTag(p);
    out.insert(out.end(), tag.begin(), tag.end());
  };
  for (size_t i = 0; i < frames; ++i) {
    const uint32_t ts = uint32_t(i * 40);
    add(9, ts, i % 25 == 0 ? 60000 : 3000 + uint32_t(i % 7) * 500);
    add(8, ts, 200);
    add(8, ts + 23, 210);
  }
  return out;
}

// Counts what one pass over the stream holds.
void countTags(const std::vector<uint8_t>& stream, int64_t& tags) {
  MemoryReader r(stream);
  flv::ParseHeader(r);
  tags = 0;
  while (!flv::ParseTag(r).second) ++tags;
}

void BM_ParseTag(benchmark::State& state) {
  const std::vector<uint8_t> stream = makeStream(500);
  int64_t tagsPerPass = 0;
  countTags(stream, tagsPerPass);
  for (auto _ : state) {
    MemoryReader r(stream);
    flv::ParseHeader(r);
    while (true) {
      auto [t, err] = flv::ParseTag(r);
      if (err) break;
      benchmark::DoNotOptimize(t.data.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * tagsPerPass);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_ParseTag);

// The session as the tool drives it over an HTTP body: a source that hands out at
// most 64 KiB a read, as a socket does.
class Chunked : public ByteSource {
 public:
  explicit Chunked(const std::vector<uint8_t>& data) : r_(data) {}
  IoResult Read(std::span<uint8_t> buf) override {
    return r_.Read(buf.first(std::min<size_t>(buf.size(), 64 * 1024)));
  }

 private:
  MemoryReader r_;
};

void BM_FlvReadMessage(benchmark::State& state) {
  const std::vector<uint8_t> stream = makeStream(500);
  int64_t tagsPerPass = 0;
  countTags(stream, tagsPerPass);
  for (auto _ : state) {
    Chunked body(stream);
    flv::Flv f = flv::NewFlv("h", "", "", "", {});
    f.Resp = &body;
    f.ReadHeader();
    AVPacket pkt;
    while (!f.ReadMessage(pkt)) benchmark::DoNotOptimize(pkt.Body.data());
  }
  state.SetItemsProcessed(state.iterations() * tagsPerPass);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_FlvReadMessage);

}  // namespace
