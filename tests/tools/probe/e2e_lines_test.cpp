#include "tools/pacelens/probe/e2e_lines.h"

#include <gtest/gtest.h>

#include <tuple>

namespace pacelens::probe {
namespace {

analysis::PacketEvent marked(uint64_t seq, double e2eMs, int64_t lost, int64_t dup = 0,
                             int64_t reordered = 0) {
  analysis::PacketEvent e;
  e.type = "video";
  e.seq = seq;
  e.e2eMs = e2eMs;
  std::tie(e.e2eLost, e.e2eDuplicated, e.e2eReordered) = std::tie(lost, dup, reordered);
  return e;
}

TEST(E2eLine, Formats) {
  const std::string url = "rtmp://h/live/s?key=*";
  EXPECT_EQ(E2eLine(url, {}), url + " e2e p50=- p95=- max=- lost=0 dup=0 reordered=0");
  E2eInterval in;
  for (int i = 1; i <= 100; ++i) in.latency.add(i * 0.5);  // 0.5 .. 50 ms
  in.lost = 3;
  in.duplicated = 1;
  in.reordered = 2;
  // A percentile is its bucket's middle, within 0.5%: p95 47.5 ms reads 47.4.
  EXPECT_EQ(E2eLine(url, in),
            url + " e2e p50=25.0ms p95=47.4ms max=50.0ms lost=3 dup=1 reordered=2");
}

// The ages are the interval's; the counts run on from the start of the first play.
TEST(E2eLines, AgesPerIntervalCountsSinceTheStart) {
  E2eLines lines("http://h/s.flv");
  analysis::PacketEvent unmarked;
  unmarked.type = "audio";
  lines.packet(unmarked);
  EXPECT_EQ(lines.take(), "http://h/s.flv e2e p50=- p95=- max=- lost=0 dup=0 reordered=0");
  lines.packet(marked(0, 400, 0));
  lines.packet(marked(2, 400, 1));
  EXPECT_EQ(lines.take(),
            "http://h/s.flv e2e p50=400.0ms p95=400.0ms max=400.0ms lost=1 dup=0 reordered=0");
  lines.packet(marked(3, 2, 1));
  lines.packet(marked(1, 2, 0, 0, 1));  // late: fills the gap
  lines.packet(marked(1, 2, 0, 1, 1));
  EXPECT_EQ(lines.take(),
            "http://h/s.flv e2e p50=2.0ms p95=2.0ms max=2.0ms lost=0 dup=1 reordered=1");
  EXPECT_EQ(lines.take(), "http://h/s.flv e2e p50=- p95=- max=- lost=0 dup=1 reordered=1");
  // A watch's next play of the stream counts on from there.
  lines.opening(PlayTarget{});
  EXPECT_EQ(lines.take(), "http://h/s.flv e2e p50=- p95=- max=- lost=0 dup=1 reordered=1");
  lines.packet(marked(0, 3, 0));
  lines.packet(marked(3, 3, 2));
  EXPECT_EQ(lines.take(),
            "http://h/s.flv e2e p50=3.0ms p95=3.0ms max=3.0ms lost=2 dup=1 reordered=1");
}

}  // namespace
}  // namespace pacelens::probe
