// The probe's run against the bundled relay: the publisher and a play of every transport
// on one loop, ended by the duration, by Stop (a signal, through the binary) or by a
// publisher that cannot start.
#include "tools/pacelens/probe/probe_run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "tests/support/subprocess.h"
#include "tests/support/timing.h"
#include "tools/pacelens-source/relay.h"

namespace pacelens::probe {
namespace {

using std::chrono::milliseconds;

// Says when its play has opened and plays.
struct Playing : PlaySink {
  std::atomic<bool> on{false};
  void playing() override { on = true; }
};

struct Frames : PlaySink {
  int64_t count = 0;
  void frame(const MediaFrame&, PlayClock::time_point) override { ++count; }
};

std::vector<std::string> playUrls(const source::Relay& relay) {
  return {relay.rtmpUrl(), relay.httpUrl(), relay.wsUrl(), relay.kmpUrl()};
}

TEST(ProbeRun, PlaysEveryUrlWhileItPublishesAndEndsWithThePublisher) {
  auto [relay, err] = source::Relay::Start({.ports = {0, 0, 0, 0}});
  ASSERT_FALSE(err) << err.text();
  std::vector<Frames> frames(4);
  ProbeArgs args;
  args.publish.url = relay->rtmpUrl();
  args.publish.duration = milliseconds(2500);
  args.playUrls = playUrls(*relay);
  args.sinksFor = [&](size_t i) { return std::vector<PlaySink*>{&frames[i]}; };
  ProbeRun run(std::move(args));
  const ProbeResult r = run.Run();
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.publish.reason, EndReason::kLimitReached) << r.publish.err.text();
  ASSERT_EQ(r.plays.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(run.url(i));
    EXPECT_EQ(r.plays[i].end.reason, EndReason::kLimitReached) << r.plays[i].err.text();
    // Each play joined at the first keyframe: the headers and at least that frame.
    EXPECT_GE(frames[i].count, 4);
  }
}

TEST(ProbeRun, EndsAreThePublishers) {
  // Nothing to publish to: status 1, and no play started.
  {
    auto [relay, err] = source::Relay::Start({.ports = {0, 0, 0, 0}});
    ASSERT_FALSE(err);
    ProbeArgs args;
    args.publish.url = relay->rtmpUrl();
    args.playUrls = playUrls(*relay);
    relay.reset();
    ProbeRun run(std::move(args));
    const ProbeResult r = run.Run();
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.publish.reason, EndReason::kCouldNotStart);
  }
  // Stopped while it plays: status 0.
  {
    auto [relay, err] = source::Relay::Start({.ports = {0, 0, 0, 0}});
    ASSERT_FALSE(err);
    ProbeArgs args;
    args.publish.url = relay->rtmpUrl();
    args.playUrls = {relay->httpUrl()};
    Playing playing;
    args.sinksFor = [&](size_t) { return std::vector<PlaySink*>{&playing}; };
    ProbeRun run(std::move(args));
    std::thread stopper([&] {
      // Once the play has opened, so that the stop meets it playing.
      const auto until = std::chrono::steady_clock::now() + test::kHangGuard;
      while (!playing.on && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(10));
      }
      run.Stop();
    });
    const ProbeResult r = run.Run();
    stopper.join();
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.publish.reason, EndReason::kLimitReached) << r.publish.err.text();
    EXPECT_EQ(r.plays[0].end.reason, EndReason::kLimitReached) << r.plays[0].err.text();
  }
}

// Through the binary: SIGTERM ends the run with status 0 and a line per play.
TEST(ProbeRun, TheBinaryStopsAtASignal) {
  auto [relay, err] = source::Relay::Start({.ports = {0, 0, 0, 0}});
  ASSERT_FALSE(err);
  std::vector<std::string> argv{testing::pacelensBinary(), "--json", "--publish", relay->rtmpUrl()};
  for (const std::string& url : playUrls(*relay)) argv.push_back(url);
  testing::RunningProgram tool(argv);
  ASSERT_TRUE(tool.started());
  // Every play past its start: the relay counts a player from its connection, before the
  // tool has its answer, and a play stopped while it opens has not started.
  for (const std::string& url : playUrls(*relay)) {
    ASSERT_TRUE(tool.waitForOut(R"({"event":"phase","stream":")" + url + R"(","name":"play_start")",
                                test::kHangGuard))
        << url;
  }
  ASSERT_EQ(::kill(tool.pid(), SIGTERM), 0);
  const auto r = tool.finish(test::kHangGuard);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const std::string& url : playUrls(*relay)) {
    EXPECT_NE(r.err.find("play " + url + ": limit reached"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace pacelens::probe
