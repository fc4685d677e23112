// The comparison's costs per frame: the payload hash (every coded frame of every play
// pays it), a frame through the matcher of a pair that matches (the usual case: a few
// frames wait for the later side), and one of a pair that never matches, its windows
// full (30 s of 25 + 43 frames a second on each side, scanned for every frame).
#include <benchmark/benchmark.h>

#include <vector>

#include "protocol/flv/codec.h"
#include "tools/pacelens/compare/matcher.h"
#include "utils/hash.h"

namespace pacelens::compare {
namespace {

void BM_Hash64(benchmark::State& state) {
  std::vector<uint8_t> payload(size_t(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(Hash64(payload));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Hash64)->Arg(200)->Arg(5000)->Arg(30000);

FrameKey key(uint32_t n, uint64_t salt) {
  FrameKey k;
  k.type = n % 3 == 0 ? flv::kTagVideo : flv::kTagAudio;
  k.dts = n * 15;
  k.keyframe = k.type == flv::kTagVideo && n % 150 == 0;
  k.size = 1000 + n % 97;
  k.hash = Hash64({reinterpret_cast<const uint8_t*>(&n), sizeof n}, salt);
  return k;
}

// The other side 4 frames behind: each frame waits for its match among a handful.
void BM_MatchingPair(benchmark::State& state) {
  Matcher m;
  uint32_t n = 0;
  for (auto _ : state) {
    m.frame(Side::kReference, key(n, 0), n * 15.0);
    if (n >= 4) m.frame(Side::kThis, key(n - 4, 0), n * 15.0);
    ++n;
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 2);
}
BENCHMARK(BM_MatchingPair);

// Nothing ever matches (a wrong URL compared): each side keeps its window of 30 s.
void BM_NeverMatching(benchmark::State& state) {
  Matcher m;
  uint32_t n = 0;
  m.frame(Side::kReference, key(0, 0), 0);
  m.frame(Side::kThis, key(0, 0), 0);  // joined, so the windows fill and count
  for (auto _ : state) {
    ++n;
    m.frame(Side::kReference, key(n, 1), n * 15.0);
    m.frame(Side::kThis, key(n, 2), n * 15.0);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 2);
}
BENCHMARK(BM_NeverMatching)->MinTime(2);

}  // namespace
}  // namespace pacelens::compare
