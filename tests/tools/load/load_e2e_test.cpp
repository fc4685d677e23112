// pacelens --load as a user runs it: the built binary against the bundled stream source
// in this process, directly or through a relay that resets the players past its limit or
// holds half of them.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fan_relay.h"
#include "tests/support/peer_process.h"
#include "tests/support/subprocess.h"
#include "tests/support/timing.h"
#include "tools/pacelens-source/source.h"

namespace pacelens {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::unique_ptr<source::Source> startSource() {
  source::SourceOptions options;
  options.stream = source::Stream::Generated(0);
  options.ports = {0, 0, 0, 0};  // free ones: other tests run beside these
  auto [src, err] = source::Source::Start(std::move(options));
  EXPECT_FALSE(err) << err.text();
  return std::move(src);
}

// Every line of standard output parsed; the last is the summary.
std::vector<Json> lines(const std::string& out) {
  std::vector<Json> all;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    all.push_back(Json::parse(line));  // throws, and fails the test, on a bad line
  }
  return all;
}

std::vector<std::string> loadArgs(std::vector<std::string> options, const std::string& url) {
  std::vector<std::string> argv{
      testing::pacelensBinary(), "--json", "--interval", "1", "--ramp", "200"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(url);
  return argv;
}

// Runs a load until a "load" event holds `until`, then stops it with SIGTERM; returns
// its output once it has ended.
testing::RunResult loadUntil(const std::vector<std::string>& argv, const std::string& until) {
  testing::RunningProgram load(argv);
  EXPECT_TRUE(load.started());
  EXPECT_TRUE(load.waitForOut(until, test::kHangGuard)) << "no load event with " << until;
  ::kill(load.pid(), SIGTERM);
  return load.finish(test::kHangGuard);
}

const Json& players(const std::vector<Json>& all) {
  EXPECT_FALSE(all.empty());
  EXPECT_EQ(all.back()["event"], "summary");
  return all.back()["players"];
}

// KMP players of one stream each: every one plays, the load's series count them, and
// SIGTERM ends the load with status 0.
TEST(LoadE2E, KmpPlayersOfTheBundledSource) {
  auto src = startSource();
  ASSERT_TRUE(src);
  const uint16_t metricsPort = test::freePort();
  const std::string url = "kmp://127.0.0.1:" + std::to_string(src->ports().kmp) + "/live/s%d";
  testing::RunningProgram load(
      loadArgs({"--load", "20", "--metrics", "127.0.0.1:" + std::to_string(metricsPort)}, url));
  ASSERT_TRUE(load.waitForOut("\"playing\":20,\"connecting\":0", test::kHangGuard));
  const std::string page = test::httpGet(metricsPort, "/metrics");
  const std::string labels = "stream=\"" + url + "\",transport=\"kmp\"";
  EXPECT_NE(page.find("pacelens_load_players{state=\"playing\"," + labels + "} 20"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("pacelens_load_ttff_seconds_count{" + labels + "} 20"), std::string::npos)
      << page;
  ::kill(load.pid(), SIGTERM);
  const testing::RunResult r = load.finish(test::kHangGuard);
  EXPECT_EQ(r.exitCode, 0) << r.err;

  const std::vector<Json> all = lines(r.out);
  EXPECT_EQ(all.front()["event"], "start");
  EXPECT_EQ(all.front()["version"], 1);
  EXPECT_EQ(all.front()["players"], 20);
  for (size_t i = 1; i + 1 < all.size(); ++i) EXPECT_EQ(all[i]["event"], "load") << all[i];
  EXPECT_EQ(all.back()["end"], "stopped");
  const Json& p = players(all);
  EXPECT_EQ(p["total"], 20);
  EXPECT_EQ(p["played"], 20);
  EXPECT_EQ(p["failed"], 0);
  EXPECT_TRUE(p["ttff_ms"]["p50"].is_number());
  EXPECT_LE(p["ttff_ms"]["p50"], p["ttff_ms"]["max"]);
  EXPECT_GT(p["bytes"], 0);
  // Nothing per message, on either stream.
  EXPECT_EQ(r.out.find("\"packet\""), std::string::npos);
  EXPECT_EQ(r.err.find("kmp type="), std::string::npos);
}

// A server at its connection limit: the players past it fail, by the reset, and the
// others play on.
TEST(LoadE2E, PlayersPastTheServersLimitFailByTheReset) {
  auto src = startSource();
  ASSERT_TRUE(src);
  constexpr size_t kAccepted = 4;
  test::FanRelay relay(src->ports().rtmp, kAccepted);
  ASSERT_NE(relay.port(), 0);
  const testing::RunResult r = loadUntil(
      loadArgs({"--load", "10"}, "rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live/s%d"),
      "\"playing\":4,\"connecting\":0,\"ended\":0,\"failed\":6");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::vector<Json> all = lines(r.out);
  const Json& p = players(all);
  EXPECT_EQ(p["played"], 4);
  EXPECT_EQ(p["failed"], 6);
  EXPECT_EQ(p["failures"], Json({{"reset", 6}})) << r.err;
  EXPECT_EQ(relay.reset(), 6u);
  EXPECT_NE(r.err.find("(reset)"), std::string::npos) << "the first reset says why: " << r.err;
}

// Half the players held for longer than the stall limit: the stall ratio is half, and
// --fail-on stall_ratio>0.1 fails the load.
TEST(LoadE2E, HalfThePlayersHeldGiveAStallRatioOfAHalf) {
  auto src = startSource();
  ASSERT_TRUE(src);
  test::FanRelay relay(src->ports().rtmp);
  ASSERT_NE(relay.port(), 0);
  constexpr int kPlayers = 10;
  testing::RunningProgram load(
      loadArgs({"--load", std::to_string(kPlayers), "--fail-on", "stall_ratio>0.1,failures>0"},
               "rtmp://127.0.0.1:" + std::to_string(relay.port()) + "/live/s%d"));
  ASSERT_TRUE(load.waitForOut("\"playing\":10,\"connecting\":0", test::kHangGuard));
  // Held well past the default stall limit of 1 s.
  relay.holdEveryOtherFor(2500ms);
  ASSERT_TRUE(load.waitForOut("\"stalled\":5,", test::kHangGuard));
  ::kill(load.pid(), SIGTERM);
  const testing::RunResult r = load.finish(test::kHangGuard);
  EXPECT_EQ(r.exitCode, 4) << r.err;
  const std::vector<Json> all = lines(r.out);
  const Json& p = players(all);
  // The held half stalls; a busy machine may add a stall of one of the others.
  EXPECT_NEAR(p["stalls"]["stall_ratio"].get<double>(), 0.5, 0.1) << p;
  EXPECT_GE(p["stalls"]["players_with_stall"], 5);
  EXPECT_GE(p["stalls"]["longest_ms"], 1000);
  EXPECT_NE(r.err.find("fail-on stall_ratio>0.1: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("fail-on failures>0"), std::string::npos) << r.err;
}

// --duration ends the load by itself.
TEST(LoadE2E, DurationEndsTheLoad) {
  auto src = startSource();
  ASSERT_TRUE(src);
  const testing::RunResult r = testing::runProgram(
      loadArgs({"--load", "3", "--duration", "2", "--summary"},
               "http://127.0.0.1:" + std::to_string(src->ports().http) + "/live/s%d.flv"),
      test::kHangGuard);
  const std::vector<Json> all = lines(r.out);
  EXPECT_EQ(all.back()["end"], "limit_reached");
  const Json& p = players(all);
  EXPECT_EQ(p["total"], 3);
  // None played only on a machine too slow to open three local plays in 2 s: status 1.
  EXPECT_EQ(r.exitCode, p["played"] > 0 ? 0 : 1) << r.err;
  EXPECT_NE(r.err.find("summary: load, --duration reached"), std::string::npos) << r.err;
}

// What a load refuses before anything plays.
TEST(LoadE2E, RefusedBeforeAnythingPlays) {
  const std::string url = "rtmp://127.0.0.1:1/live/s%d";
  const struct {
    std::vector<std::string> argv;
    int status;
    std::string error;
  } cases[] = {
      {{"--load", "10001", url}, 2, "--load: at most 10000 players in one process"},
      {{"--load", "0", url}, 2, "is not a count above 0"},
      {{"--load", "2", "--ramp", "0", url}, 2, "--ramp: Value 0 not in range"},
      {{"--load", "2", "--fail-on", "stall", url}, 2, "--fail-on stall does not apply to --load"},
      {{"--load", "2", "--count", "5", url}, 2, "--count does not apply to --load"},
      {{"--load", "2", "--watch"}, 2, "--watch does not apply to --load"},
      {{"--load", "2", "--publish", "rtmp://127.0.0.1:1/live/p", url},
       2,
       "--publish does not apply to --load"},
      {{"--load", "2", "--interval", "0.5", url}, 2, "--interval: at least 1 second"},
      {{"--load", "2", "srt://127.0.0.1/live/s"}, 1, "unsupported scheme \"srt\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{testing::pacelensBinary()};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    const testing::RunResult r = testing::runProgram(argv, test::kHangGuard);
    EXPECT_EQ(r.exitCode, c.status) << c.argv[1] << "\n" << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  // A hard limit on file descriptors too low for the players is named.
  const testing::RunResult r =
      testing::runProgram({"/bin/sh", "-c", "ulimit -n 256 && exec \"$0\" --load 1000 \"$1\"",
                           testing::pacelensBinary(), url},
                          test::kHangGuard);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("2064 file descriptors needed, but the hard limit (RLIMIT_NOFILE) is 256"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace pacelens
