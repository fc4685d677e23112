// Player::Interrupt against peers that go silent: a read blocked under a 30 s limit, while
// playing or while opening, ends at once on every transport, and KMP still says goodbye;
// on a thread of its own as a single play runs, and on a fiber as a watch runs its streams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "loopback/kmp_server.h"
#include "loopback/rtmp_server.h"
#include "loopback/web_server.h"
#include "net/tcp_conn.h"
#include "tests/support/flv_fixture.h"
#include "tests/support/silent_udp.h"
#include "tests/support/timing.h"
#include "tools/pacelens/player.h"
#include "utils/fiber.h"

namespace pacelens {
namespace {

using namespace std::chrono_literals;

// Runs body on the calling thread, or on a fiber of a loop (as the watch does).
void runAs(bool onFiber, const std::function<void()>& body) {
  if (!onFiber) {
    body();
    return;
  }
  fiber::Loop loop;
  loop.Spawn(body).Join();
}

// Plays url until it blocks, interrupts it from another thread, and gives how long the
// blocked read took to end after the interrupt.
PlayClock::duration interruptBlockedPlay(const std::string& url, const std::string& scheme) {
  PlayOptions options;
  options.timeout = 30s;
  std::unique_ptr<Player> player = NewPlayer({url, scheme, "127.0.0.1"}, options, nullptr);
  EXPECT_TRUE(player);
  if (!player) return {};
  Error err = player->Open();
  EXPECT_FALSE(err) << scheme << ": " << err.text();
  if (err) return {};
  std::atomic<PlayClock::time_point> interruptedAt{};
  std::thread interrupter([&] {
    std::this_thread::sleep_for(200ms);  // the reader is blocked by then, or soon after
    interruptedAt = PlayClock::now();
    player->Interrupt();
  });
  TimedPacket packet;
  int packets = 0;
  while (!player->Next(packet) && packets < 1000) ++packets;
  const auto endedAt = PlayClock::now();
  interrupter.join();
  player->Close();
  EXPECT_EQ(player->endFacts().err.text(), "play interrupted") << scheme;
  return endedAt - interruptedAt.load();
}

TEST(PlayerInterrupt, EndsABlockedReadOnEveryTransport) {
  auto [rtmp, rtmpErr] = loopback::RtmpServer::Start([](loopback::RtmpServerConn& c) {
    if (c.serveUntilPlaying()) return;
    uint8_t buf[256];
    while (!c.conn().Read(buf).err) {
    }
  });
  ASSERT_FALSE(rtmpErr);
  loopback::HttpServer http([](const std::string&) {
    loopback::HttpReply reply;
    reply.pieces = {"HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\n\r\n" + test::FlvHeader()};
    reply.holdOpen = true;
    return reply;
  });
  loopback::WsScript script;
  script.messages = {test::FlvHeader()};
  script.end = loopback::WsScript::End::kHold;
  loopback::WsServer ws(script);
  loopback::KmpServerOptions kmpOptions;
  kmpOptions.silent = true;
  loopback::KmpServer kmp(kmpOptions);
  ASSERT_FALSE(kmp.Start());

  struct Case {
    std::string scheme;
    std::string url;
  } cases[] = {
      {"rtmp", rtmp->url("live/s")},
      {"http", "http://127.0.0.1:" + std::to_string(http.port()) + "/live/s.flv"},
      {"ws", "ws://127.0.0.1:" + std::to_string(ws.port()) + "/live/s.flv"},
      {"kmp", "kmp://127.0.0.1:" + std::to_string(kmp.port()) + "/live/s"},
  };
  for (const bool onFiber : {false, true}) {
    SCOPED_TRACE(onFiber ? "on a fiber" : "on a thread");
    for (const Case& c : cases) {
      // Promptly, not at the play's 30 s limit.
      runAs(onFiber,
            [&] { EXPECT_LT(interruptBlockedPlay(c.url, c.scheme), test::kSlack) << c.scheme; });
    }
    // The KMP session was closed with its closing frame.
    const size_t sessions = onFiber ? 2 : 1;
    EXPECT_TRUE(
        kmp.WaitFor([&](const auto& s) { return s.size() == sessions && s.back().closingFrame; },
                    test::kHangGuard));
  }
}

TEST(PlayerInterrupt, EndsAnOpeningThatWaitsOnASilentPeer) {
  // A TCP port that never accepts (the kernel completes the connection, nobody answers)
  // and a UDP port that swallows every datagram.
  auto [silentTcp, listenErr] = net::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_FALSE(listenErr);
  const testing::SilentUdpPort silentUdp;
  ASSERT_NE(silentUdp.port(), 0);
  const std::string tcp = "127.0.0.1:" + std::to_string(silentTcp->port());
  const std::string udp = "127.0.0.1:" + std::to_string(silentUdp.port());

  for (const bool onFiber : {false, true}) {
    for (const std::string scheme : {"rtmp", "http", "ws", "kmp"}) {
      SCOPED_TRACE(onFiber ? "on a fiber" : "on a thread");
      const std::string url = scheme + "://" + (scheme == "kmp" ? udp : tcp) + "/live/s";
      PlayOptions options;
      options.timeout = 30s;
      std::unique_ptr<Player> player = NewPlayer({url, scheme, "127.0.0.1"}, options, nullptr);
      std::atomic<PlayClock::time_point> interruptedAt{};
      std::thread interrupter([&] {
        std::this_thread::sleep_for(200ms);
        interruptedAt = PlayClock::now();
        player->Interrupt();
      });
      Error err;
      runAs(onFiber, [&] { err = player->Open(); });
      const auto endedAt = PlayClock::now();
      interrupter.join();
      // Promptly after the interrupt, not at the play's 30 s limit.
      EXPECT_LT(endedAt - interruptedAt.load(), test::kSlack) << scheme;
      ASSERT_TRUE(err) << scheme;
      EXPECT_EQ(err.text(), "play interrupted") << scheme;
      EXPECT_EQ(player->endReason(), EndReason::kCouldNotStart) << scheme;
      runAs(onFiber, [&] { player->Close(); });
    }
  }
}

TEST(PlayerInterrupt, BeforeOpenTheOpenFailsAtOnce) {
  std::unique_ptr<Player> player =
      NewPlayer({"rtmp://127.0.0.1:1/live/s", "rtmp", "127.0.0.1"}, PlayOptions{}, nullptr);
  player->Interrupt();
  player->Interrupt();  // twice is harmless
  Error err = player->Open();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(ErrorKind::kClosed)) << err.text();
  EXPECT_EQ(player->endReason(), EndReason::kCouldNotStart);
  player->Close();
}

}  // namespace
}  // namespace pacelens
