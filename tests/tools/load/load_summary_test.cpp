/*
 * Checks the figures of a load run on hand-built records, with no network or real players.
 * PlayerRecord values go through Summarize into a LoadSummary, which is then read directly, as
 * JSON, as a text table and by the fail-on checks. Live figures take another path: an Intervals
 * object is handed the same records again and compares them with its previous take. Further tests
 * cover the URL given to each player, the closing of one record from an analysis summary, and the
 * exported metrics.
 */
#include "tools/pacelens/load/load_summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/pacelens/load/load_player.h"
#include "tools/pacelens/metrics/load_metrics.h"

namespace pacelens::load {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A percent sign not followed by d stays as it is, so URL escapes survive: "s%20%d" with index 1
// gives "s%201", the untouched "%20" and then the index.
TEST(PlayerUrl, EveryPercentDBecomesTheIndex) {
  const struct {
    std::string url;
    size_t index;
    std::string want;
  } cases[] = {
      {"rtmp://h/live/s%d", 0, "rtmp://h/live/s0"},
      {"rtmp://h/live/s%d", 9999, "rtmp://h/live/s9999"},
      {"http://h/%d/s%d.flv", 12, "http://h/12/s12.flv"},
      {"rtmp://h/live/stream", 5, "rtmp://h/live/stream"},
      {"rtmp://h/live/s%", 3, "rtmp://h/live/s%"},
      {"rtmp://h/live/s%20%d", 1, "rtmp://h/live/s%201"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlayerUrl(c.url, c.index), c.want) << c.url;
}

// Play start is set 1 ms below ttff so that a mix-up of the two shows: a largest ttff of 100 must
// come with a largest play start of 99.
PlayerRecord playing(double ttffMs, double fps, double lagMs, uint64_t bytes) {
  PlayerRecord r;
  r.state = PlayerState::kPlaying;
  r.played = true;
  r.ttffMs = ttffMs;
  r.playStartMs = ttffMs - 1;
  r.fps = fps;
  r.lagMs = lagMs;
  r.bytes = bytes;
  return r;
}

// The measurements stay unset, so a failed player adds to the failure counts but not to the
// percentiles.
PlayerRecord failed(std::string reason) {
  PlayerRecord r;
  r.state = PlayerState::kFailed;
  r.reason = std::move(reason);
  return r;
}

// 100 players with ttff 1..100 ms, three failed, two stalled: percentiles by nearest
// rank (within the histogram's half percent), failures by reason, the stall ratio over
// every player asked for.
TEST(Summarize, PercentilesFailuresAndStalls) {
  std::vector<PlayerRecord> records;
  // Index i - 1 holds the player with ttff i. A single player has 12.5 fps, which must show as the
  // minimum and leave the median at 25.
  for (int i = 1; i <= 100; ++i) records.push_back(playing(i, i == 7 ? 12.5 : 25, i, 1000));
  // Two players stall, three times in total. The longest stall is the larger of the two, 2500, not
  // their sum.
  records[10].stalls = 2;
  records[10].stallLongestMs = 1500;
  records[20].stalls = 1;
  records[20].stallLongestMs = 2500;
  // An ended player still counts as played, hence 100 played with 1 of them ended.
  records[30].state = PlayerState::kEnded;
  records.push_back(failed("reset"));
  records.push_back(failed("reset"));
  records.push_back(failed("timeout"));
  // 105 players were asked for but there are only 103 records. The total and the stall ratio go by
  // the 105, so the ratio is 2 / 105.
  const LoadSummary s = Summarize(records, 105);

  EXPECT_EQ(s.total, 105);
  EXPECT_EQ(s.played, 100);
  EXPECT_EQ(s.ended, 1);
  EXPECT_EQ(s.failed, 3);
  EXPECT_EQ(s.failures, (std::map<std::string, int64_t>{{"reset", 2}, {"timeout", 1}}));
  ASSERT_TRUE(s.ttffMs);
  EXPECT_NEAR(s.ttffMs->p50, 50, 0.5);
  EXPECT_NEAR(s.ttffMs->p90, 90, 0.5);
  EXPECT_NEAR(s.ttffMs->p95, 95, 0.5);
  EXPECT_NEAR(s.ttffMs->p99, 99, 0.5);
  // The maximum must be exact, unlike the percentiles above.
  EXPECT_EQ(s.ttffMs->max, 100);
  ASSERT_TRUE(s.playStartMs);
  EXPECT_EQ(s.playStartMs->max, 99);
  EXPECT_EQ(s.playersWithStall, 2);
  EXPECT_EQ(s.stallsTotal, 3);
  EXPECT_EQ(s.stallLongestMs, 2500);
  EXPECT_NEAR(s.stallRatio, 2.0 / 105, 1e-9);
  EXPECT_EQ(s.fpsMin, 12.5);
  EXPECT_EQ(s.fpsP50, 25);
  EXPECT_NEAR(*s.lagP50, 50, 0.5);
  EXPECT_NEAR(*s.lagP99, 99, 0.5);
  EXPECT_EQ(s.lagMax, 100);
  EXPECT_EQ(s.bytes, 100000u);
}

// A figure without a single measurement stays unset and becomes JSON null, so a reader can tell it
// from a measured 0.
TEST(Summarize, NothingMeasuredIsNull) {
  const LoadSummary s = Summarize({failed("refused")}, 10);
  EXPECT_EQ(s.played, 0);
  EXPECT_FALSE(s.ttffMs);
  EXPECT_FALSE(s.fpsMin);
  EXPECT_FALSE(s.lagMax);
  const auto j = nlohmann::json::parse(SummaryJson(s, "players_ended", 1, 10));
  EXPECT_TRUE(j["players"]["ttff_ms"].is_null());
  EXPECT_TRUE(j["players"]["fps"]["min"].is_null());
  EXPECT_EQ(j["players"]["failures"]["refused"], 1);
}

// Video and audio merge into one record: stalls and bytes add up (1 + 1, 900 + 100), the longest
// stall is the larger (1800), and fps is the mean, 25. Lag is the greatest distance from zero on
// either side, so -300 gives 300 and outweighs the audio's 200.
TEST(Complete, TheEndDecidesTheState) {
  analysis::Summary s;
  s.firstKeyframeMs = 40;
  s.phases = {{"connect", 1}, {"play_start", 30}};
  s.video.stallCount = 1;
  s.video.stallLongestMs = 1200;
  s.audio.stallCount = 1;
  s.audio.stallLongestMs = 1800;
  s.video.fps = analysis::MinMeanMax{24, 25, 26};
  s.video.lagMs = analysis::LagStats{-300, 20, 5};
  s.audio.lagMs = analysis::LagStats{-10, 200, 5};
  s.video.bytes = 900;
  s.audio.bytes = 100;
  const struct {
    bool endedByServer, stopped;
    PlayerState want;
    std::string reason;
  } cases[] = {
      {true, false, PlayerState::kEnded, ""},
      {false, true, PlayerState::kPlaying, ""},  // the load's stop
      {false, false, PlayerState::kFailed, "reset"},
  };
  for (const auto& c : cases) {
    PlayerRecord r;
    r.state = PlayerState::kPlaying;
    // The reason "reset" is passed in each case, but the record keeps it only when the player
    // counts as failed.
    Complete(r, s, c.endedByServer, "reset", c.stopped);
    EXPECT_EQ(r.state, c.want);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.ttffMs, 40);
    EXPECT_EQ(r.playStartMs, 30);
    EXPECT_EQ(r.stalls, 2);
    EXPECT_EQ(r.stallLongestMs, 1800);
    EXPECT_EQ(r.fps, 25);
    EXPECT_EQ(r.lagMs, 300);
    EXPECT_EQ(r.bytes, 1000u);
  }
}

// The states are counted as they are now; the fps only of the players that had video
// through the whole interval, from their frames in it.
TEST(Intervals, CountsStatesAndRatesEachInterval) {
  // One object serves both takes, since a rate needs the frame counts and the time of the take
  // before.
  Intervals intervals;
  std::vector<PlayerRecord> r(4);
  r[0] = playing(10, 0, 0, 0);
  r[1] = playing(30, 0, 0, 0);
  r[2] = failed("reset");
  r[3] = playing(0, 0, 0, 0);  // audio, and its video held back
  r[3].ttffMs.reset();
  LiveFigures f = intervals.take(r, 5000);
  EXPECT_EQ(f.players, 4);
  EXPECT_EQ(f.playing, 3);
  EXPECT_EQ(f.connecting, 0);
  EXPECT_EQ(f.failed, 1);
  EXPECT_FALSE(f.fpsMin) << "no player played through a whole interval yet";
  // With two values, 10 and 30, nearest rank puts p50 on the first and p95 on the second.
  EXPECT_NEAR(*f.ttffP50, 10, 0.1);
  EXPECT_NEAR(*f.ttffP95, 30, 0.2);

  r[0].videoFrames = 125;  // 25 fps over 5 s
  r[1].videoFrames = 50;   // 10 fps
  r[1].stalls = 1;
  // Counted, 1 frame in 5 s would be 0.2 fps and would displace the expected minimum of 10. Its
  // ttff does count at once: of 10, 30 and 50 the p50 is now 30 and the p95 50.
  r[3].ttffMs = 50;  // its video came during the interval: no rate yet
  r[3].videoFrames = 1;
  f = intervals.take(r, 10000);
  EXPECT_EQ(f.playing, 3);
  EXPECT_EQ(f.stalled, 1);
  EXPECT_EQ(f.fpsMin, 10);
  EXPECT_EQ(LiveLine(f),
            "load players=4 playing=3 connecting=0 ended=0 failed=1 ttff_p50=30 ttff_p95=50 "
            "stalled=1 fps_min=10.0");
  const auto j = nlohmann::json::parse(LiveJson(f));
  EXPECT_EQ(j["event"], "load");
  EXPECT_EQ(j["at_ms"], 10000);
  EXPECT_EQ(j["playing"], 3);
  EXPECT_EQ(j["fps_min"], 10);
}

TEST(LiveLine, NotMeasuredYetIsADash) {
  LiveFigures f;
  f.players = 2;
  f.connecting = 2;
  EXPECT_EQ(LiveLine(f),
            "load players=2 playing=0 connecting=2 ended=0 failed=0 ttff_p50=- ttff_p95=- "
            "stalled=0 fps_min=-");
}

TEST(SummaryJson, EveryFieldAsAJsonNumber) {
  std::vector<PlayerRecord> records{playing(100, 25, 40, 5000), playing(300, 24, 80, 7000),
                                    failed("reset")};
  records[1].stalls = 1;
  // More decimals than the JSON keeps: it is rounded to three, giving 1234.568, and the ratio 1 /
  // 3 becomes 0.333.
  records[1].stallLongestMs = 1234.5678;
  const auto j = nlohmann::json::parse(SummaryJson(Summarize(records, 3), "stopped", 0, 9876.5));
  EXPECT_EQ(j["event"], "summary");
  EXPECT_EQ(j["end"], "stopped");
  EXPECT_EQ(j["exit_status"], 0);
  EXPECT_EQ(j["duration_ms"], 9876.5);
  const auto& p = j["players"];
  EXPECT_EQ(p["total"], 3);
  EXPECT_EQ(p["played"], 2);
  EXPECT_EQ(p["failed"], 1);
  EXPECT_EQ(p["failures"], nlohmann::json({{"reset", 1}}));
  for (const char* k : {"p50", "p90", "p99", "max"}) {
    EXPECT_TRUE(p["ttff_ms"][k].is_number()) << k;
    EXPECT_TRUE(p["play_start_ms"][k].is_number()) << k;
  }
  EXPECT_EQ(p["ttff_ms"]["max"], 300);
  EXPECT_EQ(p["stalls"]["players_with_stall"], 1);
  EXPECT_EQ(p["stalls"]["total"], 1);
  EXPECT_EQ(p["stalls"]["longest_ms"], 1234.568);
  EXPECT_NEAR(p["stalls"]["stall_ratio"].get<double>(), 0.333, 1e-9);
  EXPECT_EQ(p["fps"]["min"], 24);
  EXPECT_TRUE(p["fps"]["p50"].is_number());
  EXPECT_EQ(p["lag_ms"]["max"], 80);
  EXPECT_TRUE(p["lag_ms"]["p50"].is_number());
  EXPECT_TRUE(p["lag_ms"]["p99"].is_number());
  EXPECT_EQ(p["bytes"], 12000);
}

TEST(SummaryLines, ATableWithTheFailuresByReason) {
  const LoadSummary s = Summarize({playing(100, 25, 40, 5000), failed("reset")}, 2);
  const std::vector<std::string> lines = SummaryLines(s, "limit_reached", 0, 10000);
  ASSERT_FALSE(lines.empty());
  // The end "limit_reached" is worded as the option that caused it, and 10000 ms is shown in
  // seconds.
  EXPECT_EQ(lines[0], "summary: load, --duration reached, exit status 0, 10.000 s");
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  EXPECT_THAT(all, HasSubstr("\n    reset                         1\n"));
  EXPECT_THAT(all, HasSubstr("\n  ttff                        100.0      100.0      100.0"));
}

// Parses a --fail-on list and returns one text for each check that failed; an empty result means
// that all of them held.
std::vector<std::string> violations(const std::string& list, const LoadSummary& s) {
  std::vector<analysis::Check> checks;
  EXPECT_FALSE(analysis::ParseFailOn(list, checks)) << list;
  return FailedChecks(checks, s);
}

TEST(FailedChecks, TheLoadChecks) {
  std::vector<PlayerRecord> records;
  // The ttffs run from 100 to 2000 ms, so the p95 is the 19th of 20, about 1900.
  for (int i = 1; i <= 20; ++i) records.push_back(playing(i * 100, 25, 10, 0));
  records[0].stalls = records[1].stalls = 1;
  records.push_back(failed("reset"));
  const LoadSummary s = Summarize(records, 21);
  // The comparison is strict: one failure does not break failures>1. Two stalled of 21 is 0.095,
  // below 0.1 here but above the 0.05 used next.
  EXPECT_THAT(violations("failures>1,ttff_p95>1900,stall_ratio>0.1", s), ElementsAre());
  // The p95 is the histogram's, within half a percent.
  EXPECT_THAT(violations("failures>0,ttff_p95>1500,stall_ratio>0.05", s),
              ElementsAre("fail-on failures>0: 1 player failed",
                          ::testing::StartsWith("fail-on ttff_p95>1500: ttff p95 1"),
                          "fail-on stall_ratio>0.05: 2 of 21 players stalled (9.5%)"));
  // A ttff check with nothing measured fails instead of passing unnoticed.
  EXPECT_THAT(violations("ttff_p95>1", Summarize({failed("refused")}, 1)),
              ElementsAre("fail-on ttff_p95>1: no player had a video keyframe"));
}

TEST(LoadMetrics, PlayersByStateAndTheHistograms) {
  metrics::Registry registry;
  metrics::LoadMetrics m(registry, "rtmp://h/live/s%d", "rtmp");
  // A move from -1 enters a player that had no state before, so no gauge goes down. Two enter as
  // connecting, then one moves to playing and one to failed, which leaves 0, 1 and 1.
  m.move(-1, 0);
  m.move(-1, 0);
  m.move(0, 1);
  m.move(0, 3);
  m.ttff(0.2);
  m.stall(1.5);
  const std::string page = registry.Text();
  const std::string labels = "stream=\"rtmp://h/live/s%d\",transport=\"rtmp\"";
  EXPECT_THAT(page, HasSubstr("pacelens_load_players{state=\"connecting\"," + labels + "} 0"));
  EXPECT_THAT(page, HasSubstr("pacelens_load_players{state=\"playing\"," + labels + "} 1"));
  EXPECT_THAT(page, HasSubstr("pacelens_load_players{state=\"failed\"," + labels + "} 1"));
  // Buckets are cumulative and in seconds: 0.2 counts under le 0.25 but not under 0.1.
  EXPECT_THAT(page, HasSubstr("pacelens_load_ttff_seconds_bucket{" + labels + ",le=\"0.25\"} 1"));
  EXPECT_THAT(page, HasSubstr("pacelens_load_ttff_seconds_bucket{" + labels + ",le=\"0.1\"} 0"));
  EXPECT_THAT(page, HasSubstr("pacelens_load_stall_seconds_bucket{" + labels + ",le=\"2\"} 1"));
  EXPECT_THAT(page, HasSubstr("pacelens_load_stall_seconds_count{" + labels + "} 1"));
}

}  // namespace
}  // namespace pacelens::load
