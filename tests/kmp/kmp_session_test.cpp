// The KMP session over real KCP on loopback, against the loopback KMP server.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>

#include "kcp/session.h"
#include "loopback/kmp_server.h"
#include "protocol/kmp/kmp.h"
#include "tests/support/lossy_relay.h"
#include "tests/support/timing.h"
#include "utils/clock.h"
#include "utils/fiber.h"

namespace pacelens::kmp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using loopback::KmpServer;
using loopback::KmpServerOptions;
using loopback::KmpSessionRecord;

std::unique_ptr<Kmp> newSession(int64_t keepAlive = 10) {
  return std::make_unique<Kmp>(NewBaseClient("kmp"), std::make_shared<DataQueue>(2048),
                               std::make_shared<DoneSignal>(), keepAlive);
}

std::string urlOf(uint16_t port) {
  return "kmp://127.0.0.1:" + std::to_string(port) + "/live/stream?sign=1";
}

// Reads to the end; the tags as delivered and the error that ended it.
Error readAll(Kmp& session, std::vector<flv::Tag>& got) {
  for (int i = 0; i < 100000; i++) {
    AVPacket pkt;
    if (Error err = session.ReadMessage(pkt)) return err;
    got.push_back(
        {pkt.TypeID, pkt.Timestamp, std::vector<uint8_t>(pkt.Body.begin(), pkt.Body.end())});
  }
  return Error("too many tags");
}

bool closedByClient(const std::vector<KmpSessionRecord>& s) {
  return s.size() == 1 && s[0].closingFrame;
}

TEST(KmpSession, PlaysGeneratedStreamToItsEnd) {
  KmpServer server({.generatedFrames = 120});
  ASSERT_FALSE(server.Start());
  auto session = newSession();
  const std::string url = urlOf(server.port());
  ASSERT_FALSE(session->connect(url, false));
  std::vector<flv::Tag> got;
  EXPECT_EQ(readAll(*session, got).text(), "EOF");
  session->Close();

  const std::vector<flv::Tag> want = loopback::GenerateKmpTags(120);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "tags differ";
  int64_t frameBytes = 15 + 15;  // the reply and the closing frame
  for (const flv::Tag& t : want) frameBytes += int64_t(t.data.size()) + 15;
  EXPECT_EQ(session->InBytes, frameBytes);

  ASSERT_TRUE(server.WaitFor(closedByClient, 5s));
  KmpSessionRecord rec = server.sessions()[0];
  EXPECT_TRUE(rec.digestOk);
  EXPECT_EQ(rec.requestType, kFramePlay);
  EXPECT_EQ(rec.requestUrl, url);
  ASSERT_FALSE(rec.frames.empty());
  EXPECT_EQ(rec.frames.back().type, kFrameClose);
  EXPECT_EQ(rec.frames.back().size, 0u);
}

TEST(KmpSession, PlaysFlvFilePaced) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("kmp-paced-" + std::to_string(::getpid()) + ".flv"))
                               .string();
  const std::vector<flv::Tag> tags = loopback::GenerateKmpTags(10);  // 380 ms of stream
  ASSERT_FALSE(flv::WriteFile(path, tags));
  KmpServer server({.flvFile = path, .paced = true});
  ASSERT_FALSE(server.Start());
  std::filesystem::remove(path);
  auto session = newSession();
  const auto start = Clock::now();
  ASSERT_FALSE(session->connect(urlOf(server.port()), false));
  std::vector<flv::Tag> got;
  EXPECT_EQ(readAll(*session, got).text(), "EOF");
  EXPECT_GE(Clock::now() - start, 350ms);
  EXPECT_TRUE(got == tags);
  session->Close();
}

TEST(KmpSession, RefusedByServerWithAnotherDigestPrefix) {
  KmpServer server({.digestPrefix = "other", .generatedFrames = 5});
  ASSERT_FALSE(server.Start());
  auto session = newSession();
  EXPECT_EQ(session->connect(urlOf(server.port()), false).text(), "bad digest");
  ASSERT_TRUE(server.WaitFor([](auto& s) { return s.size() == 1 && !s[0].opening.empty(); }, 5s));
  EXPECT_FALSE(server.sessions()[0].digestOk);

  KmpServer same({.digestPrefix = "other", .generatedFrames = 5});
  ASSERT_FALSE(same.Start());
  auto matching = newSession();
  matching->digestPrefix = "other";
  EXPECT_FALSE(matching->connect(urlOf(same.port()), false));
}

TEST(KmpSession, ServerErrorAndEndAsReply) {
  KmpServer error({.reply = loopback::KmpReply::kError, .errorText = "no such stream"});
  ASSERT_FALSE(error.Start());
  EXPECT_EQ(newSession()->connect(urlOf(error.port()), false).text(), "no such stream");

  KmpServer end({.reply = loopback::KmpReply::kEnd});
  ASSERT_FALSE(end.Start());
  EXPECT_EQ(newSession()->connect(urlOf(end.port()), false).text(), "EOF");
}

// The keep-alive rules with their production unit (1 s) on a clock the test moves:
// ticks every 10 s, and a tick that finds more than 15 s of silence closes the session.
struct SilenceCase {
  loopback::KmpReply reply;
  int ticks;  // the tick that closes the session
};

class KmpSilence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(KmpSilence, SessionClosesItselfUnderThePendingReadAtTheRightTick) {
  KmpServer server({.reply = GetParam().reply, .silent = true, .linger = 30s});
  ASSERT_FALSE(server.Start());
  ManualClock clock;
  auto session = newSession(10);
  session->clock = &clock;
  ASSERT_FALSE(session->connect(urlOf(server.port()), false));
  // The owner's read waits for a frame while the keep-alive thread writes, pauses and
  // closes the connection under it.
  auto pending = std::async(std::launch::async, [&] {
    AVPacket pkt;
    return session->ReadMessage(pkt);
  });
  struct CloseOnExit {
    Kmp& s;
    ~CloseOnExit() { s.Close(); }  // ends the pending read if an assertion fails
  } closer{*session};

  const int ticks = GetParam().ticks;
  for (int i = 1; i <= ticks; i++) {
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(10s);
    if (i == ticks) break;
    ASSERT_TRUE(clock.AwaitWaiters(1));  // the tick is handled and the session lives on
    ASSERT_TRUE(server.WaitFor(
        [&](const auto& s) { return s.size() == 1 && s[0].count(kFrameKeepAlive) == size_t(i); },
        20s));
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "tick " << i;
  }
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(pending.get().text(), kcp::ErrClosedPipe().text());
  EXPECT_TRUE(clock.AwaitWaiters(0));  // the keep-alive thread has ended

  // One keep-alive per tick, then the closing frame, sent by the session itself.
  ASSERT_TRUE(server.WaitFor(closedByClient, 20s));
  const KmpSessionRecord rec = server.sessions()[0];
  std::vector<uint8_t> types;
  for (const auto& f : rec.frames) types.push_back(f.type);
  std::vector<uint8_t> want(size_t(ticks), kFrameKeepAlive);
  want.push_back(kFrameClose);
  EXPECT_EQ(types, want);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, KmpSilence,
    ::testing::Values(
        // A type-2 reply sets keepAliveTime: 10 s of silence at the first tick are
        // allowed, 20 at the second are not.
        SilenceCase{loopback::KmpReply::kAck, 2},
        // An audio reply refreshes nothing: keepAliveTime is 0 at the first tick.
        SilenceCase{loopback::KmpReply::kAudio, 1}),
    [](const auto& info) {
      return info.param.reply == loopback::KmpReply::kAck ? "Ack" : "Audio";
    });

TEST(KmpSession, FramesKeepSessionAliveAcrossTicks) {
  // A frame read between each two ticks: every tick finds 10 s of silence at most, sends
  // its keep-alive and goes on, for as many ticks as the stream lasts.
  KmpServer server({.generatedFrames = 60});
  ASSERT_FALSE(server.Start());
  ManualClock clock;
  auto session = newSession(10);
  session->clock = &clock;
  ASSERT_FALSE(session->connect(urlOf(server.port()), false));
  std::vector<flv::Tag> got;
  constexpr int kTicks = 5;
  for (int i = 0; i < kTicks; i++) {
    AVPacket pkt;
    ASSERT_FALSE(session->ReadMessage(pkt));
    got.push_back(
        {pkt.TypeID, pkt.Timestamp, std::vector<uint8_t>(pkt.Body.begin(), pkt.Body.end())});
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(10s);
    ASSERT_TRUE(clock.AwaitWaiters(1)) << "tick " << i + 1;  // handled, still open
  }
  EXPECT_EQ(readAll(*session, got).text(), "EOF");
  EXPECT_EQ(got.size(), 121u);
  session->Close();
  ASSERT_TRUE(server.WaitFor(closedByClient, 20s));
  EXPECT_EQ(server.sessions()[0].count(kFrameKeepAlive), size_t(kTicks));
}

TEST(KmpSession, ThroughLossyRelay) {
  KmpServer server({.generatedFrames = 60});
  ASSERT_FALSE(server.Start());
  test::LossyRelay relay(server.port(), {.loss = 0.2, .seed = 7});
  ASSERT_FALSE(relay.Start());
  auto session = newSession();
  ASSERT_FALSE(session->connect(urlOf(relay.port()), false));
  std::vector<flv::Tag> got;
  EXPECT_EQ(readAll(*session, got).text(), "EOF");
  session->Close();
  EXPECT_TRUE(got == loopback::GenerateKmpTags(60));
  EXPECT_GT(relay.counts().dropped, 0u);
}

// On a fiber the session has no threads of its own: the KCP ticks and the keep-alive
// rules run on timers of the loop. Retransmissions through a lossy path still deliver
// every tag; and a session nobody reads still sends its keep-alives, finds the silent
// server's silence, and at its next read closes itself with its closing frame.
TEST(KmpSession, OnAFiberTheLoopCarriesTheTicks) {
  KmpServer lossy({.generatedFrames = 60});
  ASSERT_FALSE(lossy.Start());
  test::LossyRelay relay(lossy.port(), {.loss = 0.2, .seed = 11});
  ASSERT_FALSE(relay.Start());
  KmpServer silent({.reply = loopback::KmpReply::kAck, .silent = true, .linger = 30s});
  ASSERT_FALSE(silent.Start());

  std::vector<flv::Tag> got;
  Error lossyEnd, silentEnd;
  bool keepAlivesUnread = false;
  const int go = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    fiber::Loop loop;
    loop.Spawn([&] {
          auto session = newSession();
          if (Error err = session->connect(urlOf(relay.port()), false)) {
            lossyEnd = err;
            return;
          }
          lossyEnd = readAll(*session, got);
          session->Close();
        })
        .Join();
    fiber::Handle unread = loop.Spawn([&] {
      // Short units: ticks every 10 units of 20 ms, silence past 15 closes.
      auto session = newSession(10);
      session->timeUnit = 20ms;
      if (Error err = session->connect(urlOf(silent.port()), false)) {
        silentEnd = err;
        return;
      }
      pollfd p{go, POLLIN, 0};
      (void)fiber::Poll(&p, 1, int(std::chrono::milliseconds(test::kHangGuard).count()));
      AVPacket pkt;
      silentEnd = session->ReadMessage(pkt);
    });
    keepAlivesUnread =
        silent.WaitFor([](const auto& s) { return !s.empty() && s[0].count(kFrameKeepAlive) >= 2; },
                       test::kHangGuard);
    uint64_t one = 1;
    EXPECT_EQ(::write(go, &one, sizeof one), ssize_t(sizeof one));
    unread.Join();
  }
  ::close(go);
  EXPECT_EQ(lossyEnd.text(), "EOF");
  EXPECT_TRUE(got == loopback::GenerateKmpTags(60));
  EXPECT_GT(relay.counts().dropped, 0u);

  EXPECT_TRUE(keepAlivesUnread);
  EXPECT_EQ(silentEnd.text(), kcp::ErrClosedPipe().text());
  // (A datagram of the close that arrives after the server let the session go may open
  // an empty one after it: only the first is this session.)
  ASSERT_TRUE(silent.WaitFor([](const auto& s) { return !s.empty() && s[0].closingFrame; },
                             test::kHangGuard));
  const KmpSessionRecord rec = silent.sessions()[0];
  // Ticks at 10 and 20 units; the second finds the silence and ticks no more.
  EXPECT_EQ(rec.count(kFrameKeepAlive), 2u);
  ASSERT_FALSE(rec.frames.empty());
  EXPECT_EQ(rec.frames.front().type, kFrameKeepAlive);
  EXPECT_EQ(rec.frames.back().type, kFrameClose);
}

}  // namespace
}  // namespace pacelens::kmp
