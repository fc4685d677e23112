// The loopback KMP server over many sessions: each one that ends lets go of its threads
// and state, whether the client says goodbye, vanishes, or never sends its request.
#include "loopback/kmp_server.h"

#include <gtest/gtest.h>

#include "kcp/session.h"
#include "protocol/kmp/kmp.h"
#include "protocol/kmp/server.h"
#include "tests/support/process_resources.h"
#include "tests/support/timing.h"

namespace pacelens::loopback {
namespace {

using namespace std::chrono_literals;

// An endless stream, paced: only the client's end (or the server's stop) ends a session.
KmpServerOptions endless() {
  KmpServerOptions o;
  o.paced = true;
  o.tagSource = [] {
    return [n = uint32_t(0)](flv::Tag& tag) mutable {
      tag = flv::Tag(9, 40 * n++, std::vector<uint8_t>{0x27, 1, 0, 0, 0, 0, 0, 0});
      return true;
    };
  };
  return o;
}

// Plays a few tags and says goodbye, as a player with a frame limit does.
void playBriefly(uint16_t port) {
  kmp::Kmp session(NewBaseClient("kmp"), std::make_shared<kmp::DataQueue>(2048),
                   std::make_shared<kmp::DoneSignal>(), 10);
  ASSERT_FALSE(session.connect("kmp://127.0.0.1:" + std::to_string(port) + "/live/s", false));
  for (int i = 0; i < 3; i++) {
    AVPacket pkt;
    ASSERT_FALSE(session.ReadMessage(pkt));
  }
  session.Close();
}

TEST(KmpServer, SessionsThatEndedLeaveNoThreadsBehind) {
  KmpServer server(endless());
  ASSERT_FALSE(server.Start());
  // The first play starts what the client side keeps for the process (its I/O thread).
  playBriefly(server.port());
  ASSERT_TRUE(server.WaitIdle(test::kHangGuard));
  const size_t threads = test::ThreadCount();
  const size_t mappings = test::MappingCount();

  constexpr size_t kPlays = 30;
  for (size_t i = 1; i < kPlays; i++) playBriefly(server.port());
  // Before, each ended session kept a sender blocked in a write to its gone client and a
  // reader waiting for a frame after the goodbye.
  EXPECT_TRUE(server.WaitIdle(test::kHangGuard)) << server.active() << " sessions still served";
  EXPECT_EQ(server.active(), 0u);
  EXPECT_TRUE(test::WaitForThreads(threads, test::kHangGuard)) << test::ThreadCount();
  // A finished thread left unjoined keeps two mappings (its stack and guard page).
  if (test::kMappingsShowUnjoinedThreads) {
    EXPECT_LT(test::MappingCount(), mappings + kPlays) << "from " << mappings;
  }

  // One record per play: the datagrams a client sends after the server let its session
  // go open no session of their own.
  const auto records = server.sessions();
  EXPECT_EQ(records.size(), kPlays);
  for (const KmpSessionRecord& r : records) {
    EXPECT_TRUE(r.closingFrame) << r.error;
    EXPECT_TRUE(r.readEnded);
  }
}

// Clients that go without a goodbye: a session ends after options.silence without a
// frame, however the stream goes on.
TEST(KmpServer, ASilentClientsSessionEnds) {
  KmpServerOptions options = endless();
  options.silence = 300ms;
  KmpServer server(options);
  ASSERT_FALSE(server.Start());
  const std::string url = "kmp://127.0.0.1:" + std::to_string(server.port()) + "/live/s";
  struct Case {
    const char* name;
    bool request;  // the client sends its opening block and request
    const char* error;
  } cases[] = {
      {"vanishes while played to", true, "read: i/o timeout"},
      {"never sends its request", false, "opening block: i/o timeout"},
  };
  for (const Case& c : cases) {
    const size_t index = server.sessions().size();
    std::unique_ptr<kcp::Session> client;
    ASSERT_FALSE(kcp::Dial("127.0.0.1", std::to_string(server.port()), client));
    client->SetStreamMode(true);
    std::vector<uint8_t> hello = kmp::OpeningBlock("kmp01", 1, "/live/s");
    if (c.request) {
      kmp::AppendTextFrame(hello, kmp::kFramePlay, url);
    } else {
      hello.resize(10);  // a beginning only
    }
    ASSERT_FALSE(client->Write(hello).err);
    if (c.request) {
      std::vector<uint8_t> some(64);
      ASSERT_FALSE(client->Read(some).err) << "the stream comes";
    }
    // From here the client only acknowledges, and reads nothing more.
    ASSERT_TRUE(
        server.WaitFor([&](const auto& s) { return s.size() > index && !s[index].error.empty(); },
                       test::kHangGuard))
        << c.name;
    const KmpSessionRecord r = server.sessions()[index];
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_FALSE(r.closingFrame) << c.name;
    EXPECT_TRUE(server.WaitIdle(test::kHangGuard)) << c.name;
    client.reset();
  }
}

}  // namespace
}  // namespace pacelens::loopback
