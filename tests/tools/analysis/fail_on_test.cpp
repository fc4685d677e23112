/*
 * Checks the --fail-on language from text to verdict. ParseFailOn turns a comma-separated list
 * into Check values or returns an error text, and FailedChecks compares those with a Summary and
 * gives one line per failed check, in list order. The tests build summaries by hand, mostly from
 * healthy(), and pass them through failed(), which does both steps. The expected strings are
 * exact, so a change of wording or rounding in the messages breaks them.
 */
#include "tools/pacelens/analysis/fail_on.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pacelens::analysis {
namespace {

using ::testing::ElementsAre;

struct ParseCase {
  std::string list;
  std::string error;  // empty: parses
  // Compared only when error is empty; rows that fail to parse leave it 0.
  size_t checks = 0;
};

TEST(FailOn, Grammar) {
  const ParseCase cases[] = {
      {"stall", "", 1},
      {"stall,anomaly,ttff>3000,lag>2000,fps<20", "", 5},
      {"anomaly:dts_jump, anomaly:av_skew", "", 2},
      {"ttff>1500.5", "", 1},
      {"fps<0", "", 1},
      {"", "empty check"},
      {"stall,", "empty check"},
      {"stalls", "unknown check \"stalls\""},
      {"stall,jitter>5", "unknown check \"jitter>5\""},
      {"anomaly:", "unknown anomaly kind in check \"anomaly:\""},
      {"anomaly:dts_wobble", "unknown anomaly kind in check \"anomaly:dts_wobble\""},
      {"ttff>", "bad number in check \"ttff>\""},
      {"ttff>3s", "bad number in check \"ttff>3s\""},
      {"lag>-5", "bad number in check \"lag>-5\""},
      {"fps<1e3", "bad number in check \"fps<1e3\""},
      {"ttff<3000", "unknown check \"ttff<3000\""},
      {"fps>20", "unknown check \"fps>20\""},
      {"failures>0,ttff_p95>3000,stall_ratio>0.1", "", 3},
      {"stall_ratio>", "bad number in check \"stall_ratio>\""},
      {"ttff_p50>3000", "unknown check \"ttff_p50>3000\""},
  };
  for (const ParseCase& c : cases) {
    // Starts with one default check to tell the outcomes apart: after "stall" the size must be 1,
    // so a good list replaces the old checks instead of adding to them, and after a bad list that
    // one must remain.
    std::vector<Check> checks{Check{}};
    auto err = ParseFailOn(c.list, checks);
    EXPECT_EQ(err.value_or(""), c.error) << c.list;
    if (c.error.empty()) {
      EXPECT_EQ(checks.size(), c.checks) << c.list;
    } else {
      EXPECT_EQ(checks.size(), 1u) << "a bad list leaves the checks as they were";
    }
  }
  std::vector<Check> checks;
  // The result is an optional error, so false means parsed. It is an ASSERT because the lines
  // below index into checks.
  ASSERT_FALSE(ParseFailOn("anomaly:pts_before_dts,ttff>2500.5", checks));
  EXPECT_EQ(checks[0].kind, Check::Kind::kAnomaly);
  EXPECT_EQ(checks[0].anomaly, AnomalyKind::kPtsBeforeDts);
  EXPECT_EQ(checks[1].kind, Check::Kind::kTtff);
  EXPECT_EQ(checks[1].limit, 2500.5);
  EXPECT_EQ(checks[1].text, "ttff>2500.5");
}

// The figures sit exactly on the limits used in PassesOnAHealthyRun. The worst lag is on the audio
// track: 1900 against 1500 for video, whose largest lag is the negative one.
Summary healthy() {
  Summary s;
  s.firstKeyframeMs = 800;
  s.video.fps = MinMeanMax{24, 25, 26};
  s.video.lagMs = LagStats{-1500, 300, 10};
  s.audio.lagMs = LagStats{-200, 1900, 5};
  return s;
}

std::vector<std::string> failed(const std::string& list, const Summary& s) {
  std::vector<Check> checks;
  // EXPECT rather than ASSERT, which gtest allows only in functions returning void.
  EXPECT_FALSE(ParseFailOn(list, checks)) << list;
  return FailedChecks(checks, s);
}

TEST(FailOn, PassesOnAHealthyRun) {
  // Each limit equals its measure, and a check fails only beyond it: 800 is not above 800. With
  // fps at min 24 and mean 25, fps<25 passes because the mean is what counts.
  EXPECT_THAT(failed("stall,anomaly,ttff>800,lag>1900,fps<25", healthy()), ElementsAre());
}

TEST(FailOn, EachViolationNamesItsMeasure) {
  Summary s = healthy();
  s.video.stallCount = 1;
  // Stall counts add up over both tracks, 1 + 1 = 2, while the longest is the larger of the two,
  // 2003.25, printed with one decimal as 2003.2.
  s.video.stallLongestMs = 2003.25;
  s.audio.stallCount = 1;
  s.audio.stallLongestMs = 1200;
  // Two jumps on audio and one skew on video make 3 for plain anomaly but 2 for anomaly:dts_jump.
  // No pts_before_dts is set, so that check gives no line.
  s.audio.anomalies[size_t(AnomalyKind::kDtsJump)] = 2;
  s.video.anomalies[size_t(AnomalyKind::kAvSkew)] = 1;
  s.firstKeyframeMs = 4512.34;
  s.video.fps = MinMeanMax{10, 12.5, 15};
  // Lag is judged by size whatever its sign: -2500 is reported as 2500, above the limit of 2000.
  s.audio.lagMs = LagStats{-2500, 100, 0};
  EXPECT_THAT(
      failed("stall,anomaly,anomaly:dts_jump,anomaly:pts_before_dts,ttff>3000,lag>2000,"
             "fps<20",
             s),
      ElementsAre("fail-on stall: 2 stalls, longest 2003.2 ms", "fail-on anomaly: 3 anomalies",
                  "fail-on anomaly:dts_jump: 2 anomalies",
                  "fail-on ttff>3000: first keyframe at 4512.3 ms",
                  "fail-on lag>2000: largest lag 2500 ms", "fail-on fps<20: video fps 12.5"));
}

// What cannot be measured fails: a monitor must not pass a stream without video.
TEST(FailOn, NothingMeasuredFails) {
  // Stall and anomaly pass here, since a count of zero is a valid measure; the other three have no
  // value to compare and fail.
  Summary s;
  EXPECT_THAT(failed("stall,anomaly,ttff>3000,lag>2000,fps<20", s),
              ElementsAre("fail-on ttff>3000: no video keyframe", "fail-on lag>2000: no frames",
                          "fail-on fps<20: no whole second of video"));
}

// A single play has no players to count: the load checks cannot be measured there.
TEST(FailOn, LoadChecksFailInASinglePlay) {
  std::vector<Check> checks;
  ASSERT_FALSE(ParseFailOn("failures>0,stall,stall_ratio>0.1", checks));
  EXPECT_TRUE(LoadCheck(checks[0]));
  // stall works on a single play as well, so it is not a load check.
  EXPECT_FALSE(LoadCheck(checks[1]));
  EXPECT_EQ(checks[2].kind, Check::Kind::kStallRatio);
  EXPECT_EQ(checks[2].limit, 0.1);
  EXPECT_THAT(failed("failures>0,ttff_p95>3000", healthy()),
              ElementsAre("fail-on failures>0: measured with --load only",
                          "fail-on ttff_p95>3000: measured with --load only"));
}

TEST(FailOn, ProbeChecks) {
  std::vector<Check> checks;
  ASSERT_FALSE(ParseFailOn("e2e>500,lost>0", checks));
  EXPECT_EQ(checks[0].kind, Check::Kind::kE2e);
  EXPECT_EQ(checks[1].kind, Check::Kind::kLost);
  EXPECT_EQ(ParseFailOn("e2e>", checks).value_or(""), "bad number in check \"e2e>\"");
  EXPECT_EQ(ParseFailOn("lost<3", checks).value_or(""), "unknown check \"lost<3\"");

  Summary s = healthy();
  // An unmarked stream cannot be measured.
  EXPECT_THAT(failed("e2e>500,lost>0", s), ElementsAre("fail-on e2e>500: no probe-marked frames",
                                                       "fail-on lost>0: no probe-marked frames"));
  // The presence of this part is what makes e2e and lost measurable.
  s.e2e = E2eSummary{};
  s.e2e->frames = 100;
  s.e2e->lost = 3;
  // The 800 is the p95, the figure e2e is held against: e2e>800 passes and e2e>799.5 fails. In the
  // same way 3 lost frames pass lost>3 but fail lost>2.
  s.e2e->latencyMs = LatencyStats{20, 90, 800, 900, 950, 120};
  EXPECT_THAT(failed("e2e>800,lost>3", s), ElementsAre());
  EXPECT_THAT(failed("e2e>799.5,lost>2", s),
              ElementsAre("fail-on e2e>799.5: p95 800 ms", "fail-on lost>2: 3 frames lost"));
}

// delay> and missing> are --compare's, checked on its comparisons; a single play has
// none, and fails them.
TEST(FailOn, CompareChecks) {
  std::vector<Check> checks;
  ASSERT_FALSE(ParseFailOn("delay>250.5,missing>0,stall", checks));
  EXPECT_EQ(checks[0].kind, Check::Kind::kDelay);
  EXPECT_EQ(checks[0].limit, 250.5);
  EXPECT_EQ(checks[1].kind, Check::Kind::kMissing);
  EXPECT_TRUE(CompareCheck(checks[0]) && CompareCheck(checks[1]));
  EXPECT_FALSE(CompareCheck(checks[2]));
  // Limits take no sign, so this is a bad number and not an unknown check.
  EXPECT_EQ(ParseFailOn("missing>-1", checks).value_or(""), "bad number in check \"missing>-1\"");
  EXPECT_THAT(failed("delay>250,missing>0", healthy()),
              ElementsAre("fail-on delay>250: no comparison (--compare)",
                          "fail-on missing>0: no comparison (--compare)"));
}

}  // namespace
}  // namespace pacelens::analysis
