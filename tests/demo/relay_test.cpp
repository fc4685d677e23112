// The relay as pacelens plays it: what our RTMP client publishes reaches players on every
// transport, tag for tag and in order, and the publisher's leaving ends their plays.
#include "tools/pacelens-source/relay.h"

#include <gtest/gtest.h>

#include <thread>

#include "protocol/rtmp/rtmp.h"
#include "tests/support/flv_fixture.h"
#include "tests/support/process_resources.h"
#include "tests/support/rtmp_publish.h"
#include "tests/support/subprocess.h"
#include "tests/support/timing.h"

namespace pacelens::source {
namespace {

using testing::pacelensBinary;
using testing::RunningProgram;

// Publishes the stream's tags with our RTMP session, as fast as it takes them; the
// session closes at the end, which unpublishes. Gives what every player should report.
std::vector<test::TagInfo> publish(const std::string& url, std::shared_ptr<const Stream> stream) {
  std::vector<test::TagInfo> sent;
  Stream::Cursor cursor(std::move(stream));
  EXPECT_FALSE(test::PublishTags(url, [&](Tag& tag) {
    if (!cursor.next(tag)) return false;
    sent.push_back({tag.type, tag.timestamp, uint32_t(tag.data.size())});
    return true;
  }));
  return sent;
}

bool waitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + test::kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(Relay, WhatIsPublishedPlaysOverEveryTransportUntilThePublisherLeaves) {
  auto [relay, err] = Relay::Start({.ports = {0, 0, 0, 0}});
  ASSERT_FALSE(err) << err.text();
  const struct {
    std::string url;
    const char* label;
    const char* endLine;  // the tool's last line at the end of the stream
  } players[] = {
      {relay->rtmpUrl(), "rtmp", "rtmp ReadMessage error, EOF"},
      {relay->httpUrl(), "http/ws-flv", "http/ws-flv ReadMessage error,EOF"},
      {relay->wsUrl(), "http/ws-flv", "http/ws-flv ReadMessage error,websocket: close 1000"},
      {relay->kmpUrl(), "kmp", "kmp ReadMessage error, EOF"},
  };
  std::vector<std::unique_ptr<RunningProgram>> running;
  for (const auto& p : players) {
    running.push_back(std::make_unique<RunningProgram>(std::vector{pacelensBinary(), p.url}));
  }
  // A player of another name, which nobody publishes, waits for its own publisher.
  const std::string otherUrl =
      "http://127.0.0.1:" + std::to_string(relay->ports().http) + "/live/other.flv?key=1";
  RunningProgram other({pacelensBinary(), otherUrl});
  ASSERT_TRUE(waitFor([&] { return relay->players("live/stream") == 4; }));
  ASSERT_TRUE(waitFor([&] { return relay->players("live/other") == 1; }));

  const auto want = publish(relay->rtmpUrl(), Stream::Generated(3));
  for (size_t i = 0; i < running.size(); ++i) {
    SCOPED_TRACE(players[i].url);
    const auto r = running[i]->finish(test::kHangGuard);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(test::ParseReport(r.err, players[i].label), want);
    const auto errors = test::ErrorLines(r.err);
    ASSERT_EQ(errors.size(), 1u) << r.err;
    EXPECT_EQ(errors[0].substr(0, strlen(players[i].endLine)), players[i].endLine);
  }

  relay->Stop();
  const auto r = other.finish(test::kHangGuard);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(test::ParseReport(r.err).empty()) << r.err;
}

// Players of a name nobody publishes that give up: the relay notices each one's leaving
// while it waits for the publisher, and keeps neither its thread nor its place in the
// channel (each stayed until the name was published or the relay stopped). Players
// that stay through it all still get the stream once a publisher comes.
TEST(Relay, PlayersThatGiveUpWaitingLeaveNothingBehind) {
  auto [relay, err] = Relay::Start({.ports = {0, 0, 0, 0}});
  ASSERT_FALSE(err) << err.text();
  const auto nobody = [&](uint16_t port, const char* scheme, const char* suffix) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/live/nobody" + suffix;
  };
  const Ports ports = relay->ports();
  const struct {
    std::string stays, givesUp;
    const char* label;
  } players[] = {
      {relay->rtmpUrl(), nobody(ports.rtmp, "rtmp", ""), "rtmp"},
      {relay->httpUrl(), nobody(ports.http, "http", ".flv"), "http/ws-flv"},
      {relay->wsUrl(), nobody(ports.ws, "ws", ".flv"), "http/ws-flv"},
      {relay->kmpUrl(), nobody(ports.kmp, "kmp", ""), "kmp"},
  };
  std::vector<std::unique_ptr<RunningProgram>> staying;
  for (const auto& p : players) {
    staying.push_back(std::make_unique<RunningProgram>(std::vector{pacelensBinary(), p.stays}));
  }
  ASSERT_TRUE(waitFor([&] { return relay->players("live/stream") == 4; }));
  const size_t threads = test::ThreadCount();

  for (const auto& p : players) {
    SCOPED_TRACE(p.givesUp);
    RunningProgram givesUp({pacelensBinary(), "--timeout", "1", p.givesUp});
    ASSERT_TRUE(waitFor([&] { return relay->players("live/nobody") == 1; }));
    const auto r = givesUp.finish(test::kHangGuard);
    EXPECT_NE(r.exitCode, 0) << r.err;
    EXPECT_TRUE(waitFor([&] { return relay->players("live/nobody") == 0; }));
    EXPECT_TRUE(test::WaitForThreads(threads, test::kHangGuard))
        << test::ThreadCount() << " threads, " << threads << " before";
  }

  const auto want = publish(relay->rtmpUrl(), Stream::Generated(2));
  for (size_t i = 0; i < staying.size(); ++i) {
    SCOPED_TRACE(players[i].stays);
    const auto r = staying[i]->finish(test::kHangGuard);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(test::ParseReport(r.err, players[i].label), want);
  }
}

}  // namespace
}  // namespace pacelens::source
