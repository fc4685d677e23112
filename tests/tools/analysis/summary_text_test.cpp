#include "tools/pacelens/analysis/summary_text.h"

#include <gtest/gtest.h>

namespace pacelens::analysis {
namespace {

// The head line, the timeline in order of time, and tables whose value columns line up.
TEST(SummaryText, TimelineAndAlignedTables) {
  Summary s;
  // Shown in seconds with three decimals: 10012.4 ms becomes 10.012 s.
  s.durationMs = 10012.4;
  s.phases = {{"resolve", 0.4}, {"connect", 1.2}, {"handshake", 5.25}, {"play_start", 9.8}};
  s.firstPacketMs = 10.1;
  s.firstVideoMs = 12;
  s.firstKeyframeMs = 12;
  // Earlier than the video times though set after them, so the audio row must come first; video
  // and keyframe tie at 12.
  s.firstAudioMs = 11;
  s.video.count = 251;
  s.video.frames = 250;
  s.video.fps = MinMeanMax{24, 25, 26};
  s.video.bitrate = MinMeanMax{800000, 812345, 830000};
  s.video.lagMs = LagStats{-1960, 12.3, 3.4};
  s.video.stallCount = 1;
  s.video.stallTotalMs = 2003;
  s.video.stallLongestMs = 2003;
  s.video.anomalies[size_t(AnomalyKind::kDtsJump)] = 1;
  const std::vector<std::string> lines = SummaryLines(s, "ended by server", 0);
  ASSERT_GT(lines.size(), 12u);
  EXPECT_EQ(lines[0], "summary: ended by server, exit status 0, 10.012 s");
  // Eight rows, four phases and four firsts; the size check above keeps this range valid.
  std::vector<std::string> timeline(lines.begin() + 2, lines.begin() + 10);
  EXPECT_EQ(timeline[0], "  resolve                       0.4");
  EXPECT_EQ(timeline[3], "  play_start                    9.8");
  EXPECT_EQ(timeline[4], "  first packet                 10.1");
  EXPECT_EQ(timeline[5], "  first audio frame            11.0");
  EXPECT_EQ(timeline[6], "  first video frame            12.0");
  EXPECT_EQ(timeline[7], "  first keyframe               12.0");
  // Returns the first match, hence the video table's row, since audio follows it. A miss returns
  // readable text for the failure message.
  auto find = [&](std::string_view prefix) {
    for (const std::string& l : lines) {
      if (l.starts_with(prefix)) return l;
    }
    return std::string("missing ") + std::string(prefix);
  };
  EXPECT_EQ(find("video"), "video                         value        min        max");
  EXPECT_EQ(find("  fps"), "  fps (mean)                  25.00      24.00      26.00");
  // Bits become kbit: 812345 / 1000 prints as 812.3, with the mean ahead of min and max.
  EXPECT_EQ(find("  bitrate"), "  bitrate kbit/s (mean)       812.3      800.0      830.0");
  EXPECT_EQ(find("  lag"), "  lag ms (last)                 3.4    -1960.0       12.3");
  EXPECT_EQ(find("  stalls"), "  stalls (total ms)      1 (2003.0)                2003.0");
  EXPECT_EQ(find("  anomalies"), "  anomalies             dts_jump 1");
  EXPECT_EQ(lines.back(), "  anomalies             none");  // audio
}

TEST(SummaryText, ProbePartOnlyForMarkedStreams) {
  Summary s;
  auto has = [](const std::vector<std::string>& lines, std::string_view line) {
    for (const std::string& l : lines) {
      if (l == line) return true;
    }
    return false;
  };
  EXPECT_FALSE(has(SummaryLines(s, "ended by server", 0), "e2e                           value"));
  s.e2e = E2eSummary{};
  s.e2e->frames = 250;
  s.e2e->lost = 2;
  s.e2e->latencyMs = LatencyStats{10, 20.25, 40, 45, 50, 21};
  s.e2e->dtsOffsetMs = -400;
  s.e2e->joinSeq = 10;
  s.e2e->joinBehindFrames = 0;
  const std::vector<std::string> lines = SummaryLines(s, "ended by server", 0);
  EXPECT_TRUE(has(lines, "e2e                           value"));
  EXPECT_TRUE(has(lines, "  marked frames                 250"));
  EXPECT_TRUE(has(lines, "  lost                            2"));
  EXPECT_TRUE(has(lines,
                  "  latency ms                    p50        p95        p99        min"
                  "        max       mean"));
  EXPECT_TRUE(has(lines,
                  "                               20.2       40.0       45.0       10.0"
                  "       50.0       21.0"));
  EXPECT_TRUE(has(lines, "  dts offset ms                -400"));
}

}  // namespace
}  // namespace pacelens::analysis
