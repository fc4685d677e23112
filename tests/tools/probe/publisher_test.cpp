// The probe publisher against the bundled relay, as a fiber of a loop: what it publishes
// reaches a player in order and in real time, the mark hook sees every video tag just
// before it goes out, and its ends are typed (could not start, broke off, stopped).
#include "tools/pacelens/probe/publisher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include "protocol/flv/codec.h"
#include "protocol/rtmp/rtmp.h"
#include "tests/support/timing.h"
#include "tools/pacelens-source/relay.h"
#include "tools/pacelens-source/stream.h"
#include "utils/fiber.h"

namespace pacelens::probe {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::unique_ptr<source::Relay> startRelay() {
  auto [relay, err] = source::Relay::Start({.ports = {0, 0, 0, 0}});
  EXPECT_FALSE(err) << err.text();
  return std::move(relay);
}

bool waitFor(const std::function<bool()>& done) {
  const auto until = Clock::now() + test::kHangGuard;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

struct Received {
  uint8_t type;
  uint32_t timestamp;
  uint32_t size;
  Clock::time_point at;
};

// Plays url over RTMP on a thread of its own until the stream ends.
std::future<std::vector<Received>> play(const std::string& url) {
  return std::async(std::launch::async, [url] {
    std::vector<Received> got;
    auto session = rtmp::NewRtmp();
    if (session->Connect(url, false)) return got;
    while (true) {
      auto [pkt, err] = session->ReadMessage();
      if (err) break;
      got.push_back({pkt.TypeID, pkt.Timestamp, uint32_t(pkt.Body.size()), Clock::now()});
    }
    return got;
  });
}

// Runs the publisher as a fiber of a loop of its own, next to another fiber that keeps
// the loop busy with waits of its own, and gives its result.
PublishResult runOnLoop(Publisher& publisher, const std::function<void()>& onStarted = {}) {
  PublishResult result;
  {
    fiber::Loop loop;
    std::atomic<bool> done{false};
    loop.Spawn([&] {
      result = publisher.Run(onStarted);
      done = true;
    });
    loop.Spawn([&] {
      while (!done) fiber::SleepFor(milliseconds(3));
    });
  }  // the loop's end waits for both
  return result;
}

TEST(Publisher, PublishesTheGeneratedStreamInRealTimeWithEveryVideoTagStamped) {
  auto relay = startRelay();
  ASSERT_TRUE(relay);
  auto played = play(relay->rtmpUrl());
  ASSERT_TRUE(waitFor([&] { return relay->players("live/stream") == 1; }));

  constexpr milliseconds kDuration{3000};
  struct Stamp {
    uint32_t timestamp;
    Clock::time_point at;
  };
  std::vector<Stamp> stamps;
  Clock::time_point started;
  PublishResult result;
  std::unique_ptr<Publisher> publisher;
  {
    PublishOptions options;
    options.url = relay->rtmpUrl();
    options.duration = kDuration;
    options.stamp = [&](flv::Tag& tag) { stamps.push_back({tag.timestamp, Clock::now()}); };
    publisher = std::make_unique<Publisher>(options);
    result = runOnLoop(*publisher, [&] {
      EXPECT_TRUE(stamps.empty()) << "started before the first tag";
      started = Clock::now();
    });
  }
  EXPECT_EQ(result.reason, EndReason::kLimitReached) << result.err.text();
  EXPECT_FALSE(result.err);
  // The publisher's leaving ends the play once the relay has passed on every tag; the
  // relay's stop is only for a play that never ends.
  if (played.wait_for(test::kHangGuard) != std::future_status::ready) relay->Stop();
  const std::vector<Received> got = played.get();

  // What the player got is the generated stream up to the duration, tag for tag.
  std::vector<Received> want;
  source::Stream::Cursor cursor(source::Stream::Generated(0));
  for (flv::Tag tag; cursor.next(tag) && tag.timestamp < kDuration.count();) {
    want.push_back({tag.type, tag.timestamp, uint32_t(tag.data.size()), {}});
  }
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].type, want[i].type) << i;
    ASSERT_EQ(got[i].timestamp, want[i].timestamp) << i;
    ASSERT_EQ(got[i].size, want[i].size) << i;
  }

  // Paced from the start: no tag went out (nor arrived) before its time, and the whole
  // stream took its duration, within what a busy machine adds.
  const auto early = std::chrono::microseconds(600);  // the wake-up's rounding
  for (const Received& r : got) {
    if (r.timestamp == 0) continue;
    EXPECT_GE(r.at, started + milliseconds(r.timestamp) - early) << r.timestamp;
  }
  EXPECT_LE(got.back().at, started + kDuration + test::kSlack);

  // The hook saw every video tag, at its time; the stats count what went out.
  const PublishStats& stats = publisher->stats();
  EXPECT_EQ(stats.tags, want.size());
  size_t videos = 0;
  for (const Received& r : want) videos += r.type == flv::kTagVideo;
  ASSERT_EQ(stamps.size(), videos);
  EXPECT_EQ(stats.videoFrames, videos);
  for (const Stamp& s : stamps) EXPECT_GE(s.at, started + milliseconds(s.timestamp) - early);
  EXPECT_EQ(stats.lag.count(), want.size());
  EXPECT_GE(stats.lag.max(), stats.lag.quantile(0.99));
  // The send-time error as measured here (the machine's, not a verdict).
  std::printf(
      "send time minus due over %llu tags: max %lld us, p99 %lld us, mean %.0f us, "
      "min %lld us\n",
      (unsigned long long)stats.lag.count(), (long long)stats.lag.max(),
      (long long)stats.lag.quantile(0.99), stats.lag.mean(), (long long)stats.lag.min());
}

// The send lag's quantiles come from 10 us steps, each named by its upper edge: a
// quantile never reads above the exact largest lag (nor below 0, where early tags count).
TEST(SendLag, QuantilesStayWithinTheLagsRecorded) {
  struct Case {
    std::vector<int64_t> lags;
    double q;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {{2998}, 0.99, 2998},       // inside the step 2990..3000
      {{100, 2998}, 0.5, 100},    // on a step's edge
      {{5, 7, 2991}, 1.0, 2991},  // the largest
      {{-300, -20}, 0.99, 0},     // early tags only
      {{200000}, 0.5, 100000},    // past the last step
  };
  for (const Case& c : cases) {
    SendLag lag;
    for (int64_t l : c.lags) lag.record(l);
    EXPECT_EQ(lag.quantile(c.q), c.want) << c.lags.back() << " q=" << c.q;
    EXPECT_LE(lag.quantile(c.q), std::max<int64_t>(lag.max(), 0));
  }
}

TEST(Publisher, EndsAreTyped) {
  // Nothing listens: could not start, status 1.
  {
    auto relay = startRelay();
    const std::string url = relay->rtmpUrl();
    relay.reset();
    Publisher publisher({.url = url, .timeout = milliseconds(5000)});
    bool started = false;
    const PublishResult r = runOnLoop(publisher, [&] { started = true; });
    EXPECT_EQ(r.reason, EndReason::kCouldNotStart);
    EXPECT_EQ(ExitStatus(r.reason), 1);
    EXPECT_TRUE(r.err.is(ErrorKind::kRefused)) << r.err.text();
    EXPECT_FALSE(started);
  }
  // The server goes away while it publishes: broke off, status 3.
  {
    auto relay = startRelay();
    Publisher publisher({.url = relay->rtmpUrl()});
    std::thread stopper;
    const PublishResult r =
        runOnLoop(publisher, [&] { stopper = std::thread([&] { relay->Stop(); }); });
    stopper.join();
    EXPECT_EQ(r.reason, EndReason::kBrokeOff);
    EXPECT_EQ(ExitStatus(r.reason), 3);
    EXPECT_TRUE(r.err) << "the error that ended it";
  }
  // Stopped from another thread while it publishes: a limit, status 0.
  {
    auto relay = startRelay();
    Publisher publisher({.url = relay->rtmpUrl()});
    std::thread stopper;
    const PublishResult r = runOnLoop(publisher, [&] {
      stopper = std::thread([&] {
        std::this_thread::sleep_for(milliseconds(200));
        publisher.Stop();
      });
    });
    stopper.join();
    EXPECT_EQ(r.reason, EndReason::kLimitReached) << r.err.text();
    EXPECT_EQ(ExitStatus(r.reason), 0);
    EXPECT_GT(publisher.stats().tags, 0u);
  }
}

}  // namespace
}  // namespace pacelens::probe
