// Chunk reassembly from memory, through the 4096-byte buffered reader the session
// uses: a stream of 25 fps video (about 4 KB a frame, a 40 KB keyframe each second)
// and 43 audio messages a second, cut at chunk size 128 (the RTMP default) and 4096.
#include <benchmark/benchmark.h>

#include "protocol/rtmp/chunkmessage.h"

namespace {

using namespace pacelens;

// Returns the wire bytes and sets both out parameters from zero; payload counts message bodies
// without chunk headers.
std::vector<uint8_t> makeStream(uint32_t chunkSize, size_t& payload, size_t& messages) {
  std::vector<uint8_t> wire;
  std::vector<uint8_t> body(40000, 0x17);
  payload = messages = 0;
  auto add = [&](int64_t cs, uint8_t type, uint32_t ts, size_t size) {
    AVPacket p;
    p.ChunkID = cs;
    p.TypeID = type;
    p.Timestamp = ts;
    p.StreamID = 1;
    p.Length = static_cast<uint32_t>(size);
    // Only a view of the shared body, so no size passed to add may exceed its 40000 bytes.
    p.Body = std::span<const uint8_t>(body).first(size);
    const std::vector<uint8_t> bytes = rtmp::CreateChunk(chunkSize, p);
    wire.insert(wire.end(), bytes.begin(), bytes.end());
    payload += size;
    ++messages;
  };
  for (uint32_t ms = 0; ms < 10000; ms += 40) {  // ten seconds
    // Frames at whole seconds are keyframes; the others vary from 3000 to below 5000 bytes, for
    // example 3280 at ms = 40.
    add(6, 9, ms, ms % 1000 == 0 ? 40000 : 3000 + (ms * 7) % 2000);
    add(4, 8, ms, 180 + ms % 60);
    // The offset of 23 stays below the 40 ms step, so audio timestamps keep rising.
    if (ms % 280 == 0) add(4, 8, ms + 23, 200);
  }
  return wire;
}

void BM_ReadChunk(benchmark::State& state) {
  const uint32_t chunkSize = static_cast<uint32_t>(state.range(0));
  size_t payload = 0, messages = 0;
  const std::vector<uint8_t> wire = makeStream(chunkSize, payload, messages);
  rtmp::ChunkStreams streams;
  int64_t inBytes = 0;
  for (auto _ : state) {
    // Both readers are rebuilt to start again at the first byte, while the chunk stream state and
    // byte count carry over between passes.
    MemoryReader mem(wire);
    BufferedReader reader(mem);
    size_t got = 0;
    while (true) {
      auto [msg, err] = rtmp::ReadChunk(reader, chunkSize, streams, inBytes);
      if (err) break;
      benchmark::DoNotOptimize(msg.Body.data());
      ++got;
    }
    // The inner loop stops on any error, the end of the input included, so only the count tells a
    // full pass from one that broke off early.
    if (got != messages) state.SkipWithError("lost messages");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messages));
  state.counters["wire_bytes"] = static_cast<double>(wire.size());
}
BENCHMARK(BM_ReadChunk)->Arg(128)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_CreateChunk(benchmark::State& state) {
  const uint32_t chunkSize = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> body(4000, 1);
  AVPacket p;
  p.ChunkID = 6;
  p.TypeID = 9;
  p.Length = static_cast<uint32_t>(body.size());
  p.Body = body;
  for (auto _ : state) benchmark::DoNotOptimize(rtmp::CreateChunk(chunkSize, p));
  // Counts body bytes only, so the rates for both chunk sizes compare directly although 4000 bytes
  // take 32 chunks at 128 and one at 4096.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateChunk)->Arg(128)->Arg(4096);

}  // namespace
