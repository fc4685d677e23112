// The metrics' costs: one analysis event into a stream's series (every packet of every
// watched stream pays it), and a scrape of the page of many streams.
#include <benchmark/benchmark.h>

#include <string>

#include "tools/pacelens/metrics/metrics.h"

namespace pacelens::metrics {
namespace {

void BM_PacketEvent(benchmark::State& state) {
  Registry reg;
  auto m = reg.AddStream("rtmp://127.0.0.1/live/stream", "rtmp");
  m->connecting();
  analysis::PacketEvent e;
  e.type = "video";
  e.size = 4000;
  e.codec = "AVC";
  double lag = 0;
  for (auto _ : state) {
    e.dts += 40;
    e.arrivalMs += 40;
    lag = lag > 5 ? 0 : lag + 1;
    e.lagMs = lag;
    e.keyframe = e.dts % 2000 == 0;
    m->packet(e);
  }
}
BENCHMARK(BM_PacketEvent);

// The /metrics page of N streams, as a scrape gets it.
void BM_Page(benchmark::State& state) {
  Registry reg;
  std::vector<std::shared_ptr<StreamMetrics>> streams;
  for (int i = 0; i < state.range(0); ++i) {
    streams.push_back(reg.AddStream("rtmp://127.0.0.1/live/stream" + std::to_string(i), "rtmp"));
  }
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string page = reg.Text();
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["page_bytes"] = double(bytes);
}
BENCHMARK(BM_Page)->Arg(1)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pacelens::metrics
