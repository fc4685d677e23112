// pacelens --load against real servers, each fed by our probe publisher in this process:
// nginx-rtmp with 200 RTMP players of one stream, and node-media-server with 50 HTTP-FLV
// and 50 WebSocket-FLV players.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/interop_work.h"
#include "tests/support/peer_process.h"
#include "tests/support/subprocess.h"
#include "tests/support/timing.h"
#include "tools/pacelens/probe/publisher.h"
#include "utils/fiber.h"

namespace pacelens {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The generated stream published in real time to url on a loop of its own, until the
// object goes.
class Publishing {
 public:
  explicit Publishing(const std::string& url) : publisher_({.url = url}) {
    // The callback runs on the loop while the test thread polls accepted_, hence the atomic. The
    // lambda holds this, so the object must outlive the fiber.
    fiber_ = loop_.Spawn([this] { result_ = publisher_.Run([this] { accepted_ = true; }); });
  }
  ~Publishing() {
    // Stop must come before Join: the fiber ends only when Run returns. After Join nothing writes
    // to the members any more, so they can be destroyed.
    publisher_.Stop();
    fiber_.Join();
  }
  bool waitAccepted() const {
    const auto giveUp = std::chrono::steady_clock::now() + test::kHangGuard;
    while (!accepted_ && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(10ms);
    }
    // Reads the flag once more, so an acceptance that lands just as the time runs out still
    // counts.
    return accepted_;
  }

 private:
  probe::Publisher publisher_;
  fiber::Loop loop_;
  std::atomic<bool> accepted_{false};
  probe::PublishResult result_;
  fiber::Handle fiber_;
};

// A load of n players of url, started at 200 a second with a line each second.
std::unique_ptr<testing::RunningProgram> startLoad(int n, const std::string& url) {
  return std::make_unique<testing::RunningProgram>(
      std::vector<std::string>{testing::pacelensBinary(), "--load", std::to_string(n), "--ramp",
                               "200", "--interval", "1", "--json", url});
}

// Waits until every one of the n players plays, then stops the load; its summary's
// players.
Json playersOnceAllPlay(testing::RunningProgram& load, int n, std::string& err) {
  // Matches a piece of one report line, so all n must be playing at the same moment and the fields
  // must stay adjacent in this order. The comma after the number ends it: with n = 50, a count of
  // 500 does not match.
  const std::string all =
      "\"playing\":" + std::to_string(n) + ",\"connecting\":0,\"ended\":0," + "\"failed\":0,";
  // Not fatal: on a timeout the load is still stopped and its summary read, which helps to tell
  // what went wrong.
  EXPECT_TRUE(load.waitForOut(all, test::kHangGuard)) << "not all " << n << " players play";
  ::kill(load.pid(), SIGTERM);
  const testing::RunResult r = load.finish(test::kHangGuard);
  // SIGTERM is a normal way to end a load: it must still print its summary and exit with 0.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  err = r.err;
  std::istringstream in(r.out);
  Json last;
  // Each output line must be a JSON document of its own; parse throws on one that is not. Only the
  // last is kept, and it must be the summary.
  for (std::string line; std::getline(in, line);) last = Json::parse(line);
  EXPECT_EQ(last["event"], "summary") << r.out;
  return last["players"];
}

void expectAllPlayed(const Json& p, int n, const std::string& err) {
  EXPECT_EQ(p["total"], n) << err;
  EXPECT_EQ(p["played"], n) << err;
  EXPECT_EQ(p["failed"], 0) << p["failures"];
  // Only the presence of numbers is checked, not their size, since the times depend on the
  // machine.
  for (const char* k : {"p50", "p90", "p99", "max"}) {
    EXPECT_TRUE(p["ttff_ms"][k].is_number()) << k << ": " << p;
    EXPECT_TRUE(p["play_start_ms"][k].is_number()) << k << ": " << p;
  }
  EXPECT_GT(p["bytes"], 0);
}

TEST(LoadInterop, TwoHundredRtmpPlayersOfOneNginxRtmpStream) {
  const uint16_t port = test::freePort();
  test::InteropWork work;
  ASSERT_EQ(test::MakeInteropWork("load-nginx", 1, work), "");
  // The 200 players and the publisher hold 201 connections at once, which 512 leaves room for.
  const test::NginxRtmp nginx(work, port, {.connections = 512});
  ASSERT_EQ(nginx.error(), "");
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/stream";
  Publishing publishing(url);
  ASSERT_TRUE(publishing.waitAccepted());

  constexpr int kPlayers = 200;
  auto load = startLoad(kPlayers, url);
  std::string err;
  const Json p = playersOnceAllPlay(*load, kPlayers, err);
  expectAllPlayed(p, kPlayers, err);
  // Unlike the node-media-server test, this one also demands playback without a single stall.
  EXPECT_EQ(p["stalls"]["total"], 0) << p;
  EXPECT_EQ(p["stalls"]["players_with_stall"], 0) << p;
  std::printf("nginx-rtmp, %d players: ttff p50 %s p99 %s ms\n", kPlayers,
              p["ttff_ms"]["p50"].dump().c_str(), p["ttff_ms"]["p99"].dump().c_str());
}

TEST(LoadInterop, FiftyHttpFlvAndFiftyWebSocketFlvPlayersOfNodeMediaServer) {
  test::InteropWork work;
  ASSERT_EQ(test::MakeInteropWork("load-nms", 1, work), "");
  const uint16_t rtmp = test::freePort(), http = test::freePort();
  auto nms = test::PeerProcess::Start({"node", work.scripts + "/nms-start.js",
                                       std::to_string(rtmp), std::to_string(http)},
                                      work.dir + "/nms.log");
  // Both ports are needed: the publisher goes in over RTMP, the players come in over HTTP.
  ASSERT_TRUE(test::waitListening(rtmp, test::kHangGuard) &&
              test::waitListening(http, test::kHangGuard))
      << "node-media-server did not start: " << test::readText(work.dir + "/nms.log");
  Publishing publishing("rtmp://127.0.0.1:" + std::to_string(rtmp) + "/live/s");
  ASSERT_TRUE(publishing.waitAccepted());

  constexpr int kPlayers = 50;
  const std::string path = "127.0.0.1:" + std::to_string(http) + "/live/s.flv";
  // Both loads start before either is waited for, so up to 100 players share the stream. They use
  // the same port and path and differ only in the scheme.
  auto httpLoad = startLoad(kPlayers, "http://" + path);
  auto wsLoad = startLoad(kPlayers, "ws://" + path);
  // The loads are checked in turn: the WebSocket players keep running while the HTTP ones are
  // stopped and summed up.
  for (auto* load : {httpLoad.get(), wsLoad.get()}) {
    std::string err;
    const Json p = playersOnceAllPlay(*load, kPlayers, err);
    expectAllPlayed(p, kPlayers, err);
  }
}

}  // namespace
}  // namespace pacelens
