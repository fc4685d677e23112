// Our KMP session and build/pacelens against the kcp-go KMP server, directly and through
// a relay that loses 20% of the datagrams each way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "loopback/kmp_server.h"
#include "protocol/kmp/kmp.h"
#include "tests/interop/kcp/piped_peer.h"
#include "tests/support/lossy_relay.h"
#include "tests/support/subprocess.h"
#include "tests/support/timing.h"
#include "utils/format.h"

namespace pacelens {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string serverPath() {
  const char* dir = std::getenv("PACELENS_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/tests/interop/kmp/kmpserver";
}

// Starts the Go server; its port, or a failure with the reason.
::testing::AssertionResult startServer(test::PipedPeer& server, int frames, uint16_t& port,
                                       std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {serverPath(),           "-listen", "127.0.0.1:0", "-frames",
                                   std::to_string(frames), "-idle",   "20s"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (Error err = server.Start(argv)) return ::testing::AssertionFailure() << err.text();
  std::string line;
  if (Error err = server.WaitFor("LISTEN ", test::kHangGuard, line)) {
    return ::testing::AssertionFailure() << "kcp-go KMP server did not start: " << err.text();
  }
  if (line.rfind("LISTEN ", 0) != 0) return ::testing::AssertionFailure() << line;
  port = uint16_t(std::stoi(line.substr(line.rfind(':') + 1)));
  return ::testing::AssertionSuccess();
}

// The report lines of the generated stream, without the keyframe intervals.
std::vector<std::string> wantLines(int frames) {
  std::vector<std::string> want;
  for (const flv::Tag& t : loopback::GenerateKmpTags(frames)) {
    const char* type = t.type == 8 ? "audio" : t.type == 9 ? "video" : "metadata";
    want.push_back(
        Format("kmp type=%s pts=%d dts=%d size=%d", type, t.timestamp, t.timestamp, t.data.size()));
  }
  return want;
}

std::vector<std::string> reportLines(const std::string& err) {
  std::vector<std::string> got;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find("kmp type=");
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at);
    rest = rest.substr(0, rest.find(" keyframe"));
    got.push_back(rest.substr(0, rest.find("\33[0m")));
  }
  return got;
}

// The tool plays the stream to its end and says goodbye. The goodbye gets one 100 ms
// pause to leave, so over a lossy path it may be lost: only a clean path must carry it.
void playWithTool(test::PipedPeer& server, uint16_t port, int frames, bool lossless) {
  auto r = testing::runProgram(
      {testing::pacelensBinary(), "kmp://127.0.0.1:" + std::to_string(port) + "/live/stream"},
      2 * test::kHangGuard);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(reportLines(r.err), wantLines(frames));
  EXPECT_THAT(r.err, HasSubstr("kmp ReadMessage error, EOF"));
  if (!lossless) return;
  std::string line;
  ASSERT_FALSE(server.WaitFor("CLOSE", test::kHangGuard, line));
  EXPECT_EQ(line, "CLOSE");
}

TEST(KmpInterop, ToolPlaysFromKcpGoServer) {
  test::PipedPeer server;
  uint16_t port = 0;
  ASSERT_TRUE(startServer(server, 300, port));
  playWithTool(server, port, 300, true);
}

TEST(KmpInterop, ToolPlaysThroughLossyRelay) {
  test::PipedPeer server;
  uint16_t port = 0;
  ASSERT_TRUE(startServer(server, 150, port));
  test::LossyRelay relay(port, {.loss = 0.2, .seed = 11});
  ASSERT_FALSE(relay.Start());
  playWithTool(server, relay.port(), 150, false);
  EXPECT_GT(relay.counts().dropped, 0u);
}

TEST(KmpInterop, SessionGetsEveryTagIntactThroughLossyRelay) {
  test::PipedPeer server;
  uint16_t port = 0;
  ASSERT_TRUE(startServer(server, 150, port));
  test::LossyRelay relay(port, {.loss = 0.2, .reorder = 0.05, .seed = 23});
  ASSERT_FALSE(relay.Start());

  kmp::Kmp session(NewBaseClient("kmp"), std::make_shared<kmp::DataQueue>(2048),
                   std::make_shared<kmp::DoneSignal>(), 10);
  const std::string url = "kmp://127.0.0.1:" + std::to_string(relay.port()) + "/live/a%20b?x=1";
  ASSERT_FALSE(session.connect(url, false));
  std::string line;
  ASSERT_FALSE(server.WaitFor("PLAY ", test::kHangGuard, line));
  EXPECT_EQ(line, "PLAY " + url);  // the digest over the decoded path was accepted

  std::vector<flv::Tag> got;
  Error err;
  for (int i = 0; i < 1000 && !err; i++) {
    AVPacket pkt;
    err = session.ReadMessage(pkt);
    if (!err) got.push_back({pkt.TypeID, pkt.Timestamp, {pkt.Body.begin(), pkt.Body.end()}});
  }
  EXPECT_EQ(err.text(), "EOF");
  EXPECT_TRUE(got == loopback::GenerateKmpTags(150)) << "tags differ";
  session.Close();
}

TEST(KmpInterop, KeepAlivesReachKcpGoServer) {
  // A paced stream (25 frames a second) that outlasts the hang guard; the session reads it
  // until the server has seen two keep-alives, then says goodbye. The time unit is short
  // so that ticks come often, but the silence limit (kSilenceLimit units) stays kSlack: a
  // reader that a busy machine holds up does not close the session.
  test::PipedPeer server;
  uint16_t port = 0;
  const int frames = int(test::kHangGuard / 40ms) + 25;
  ASSERT_TRUE(startServer(server, frames, port, {"-paced"}));
  kmp::Kmp session(NewBaseClient("kmp"), std::make_shared<kmp::DataQueue>(2048),
                   std::make_shared<kmp::DoneSignal>(), 10);
  session.timeUnit =
      std::chrono::duration_cast<std::chrono::milliseconds>(test::kSlack) / kmp::kSilenceLimit;
  ASSERT_FALSE(session.connect("kmp://127.0.0.1:" + std::to_string(port) + "/live/s", false));
  int keepAlives = 0;
  std::string line;
  Error err;
  for (const auto giveUp = std::chrono::steady_clock::now() + test::kHangGuard;
       keepAlives < 2 && !err && std::chrono::steady_clock::now() < giveUp;) {
    AVPacket pkt;
    err = session.ReadMessage(pkt);
    // The server's lines so far (a 1 ms look: ReadLine counts whole milliseconds).
    while (!server.ReadLine(2ms, line)) keepAlives += line == "KEEPALIVE";
  }
  EXPECT_FALSE(err) << err.text();
  EXPECT_GE(keepAlives, 2);
  session.Close();
  ASSERT_FALSE(server.WaitFor("CLOSE", test::kHangGuard, line));
  EXPECT_EQ(line, "CLOSE");
}

}  // namespace
}  // namespace pacelens
