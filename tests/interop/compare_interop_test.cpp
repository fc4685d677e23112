// pacelens --compare against real servers, with ffmpeg publishing a test stream in real
// time: nginx-rtmp against itself through TCP relays, one of which delays what the
// server sends by a known amount; node-media-server's RTMP against its HTTP-FLV and
// WebSocket-FLV.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/interop_work.h"
#include "tests/support/peer_process.h"
#include "tests/support/subprocess.h"
#include "tests/support/tcp_relay.h"
#include "tests/support/timing.h"

namespace pacelens {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::PeerProcess;

// The fixture's length: longer than any comparison below runs, with the wait before it.
constexpr int kFixtureSeconds = 30;
constexpr double kSlackMs = std::chrono::duration<double, std::milli>(test::kSlack).count();

// Every compared stream's "compare" object, by its URL, from the summaries.
struct Compared {
  int exitCode = -1;
  std::string err;
  std::map<std::string, json> summaries;  // every play's, by URL
};

Compared compare(const std::vector<std::string>& args) {
  std::vector<std::string> argv{testing::pacelensBinary(), "--compare", "--json", "--summary"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = testing::runProgram(argv, 2 * test::kHangGuard);
  Compared c;
  c.exitCode = r.exitCode;
  c.err = r.err;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_TRUE(json::accept(line)) << line;
    const json j = json::parse(line, nullptr, false);
    if (j.value("event", "") == "summary") c.summaries[j.value("stream", "")] = j;
  }
  return c;
}

// The same frames: some matched, none only on one side, and the delay figures.
void expectSameFrames(const Compared& c, const std::string& url, int atLeast) {
  ASSERT_TRUE(c.summaries.count(url)) << "no summary of " << url << "\n" << c.err.substr(0, 3000);
  const json& s = c.summaries.at(url)["compare"];
  ASSERT_TRUE(s.is_object()) << c.summaries.at(url);
  EXPECT_GE(s["matched"].get<int>(), atLeast) << s;
  EXPECT_EQ(s["only_in_reference"], 0) << s;
  EXPECT_EQ(s["only_in_this"], 0) << s;
  ASSERT_TRUE(s["delay_ms"].is_object()) << s;
  for (const char* k : {"min", "p50", "p95", "max", "last"})
    EXPECT_TRUE(s["delay_ms"][k].is_number());
}

class CompareInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(test::MakeInteropWork("compare-work", kFixtureSeconds, work_), "");
  }

  static inline test::InteropWork work_;
};

// nginx-rtmp played directly (the reference), through a relay that passes its bytes at
// once, and through one that holds each byte kDelayMs: every frame of the delayed play
// arrives that much after the reference's. nginx sends a frame to all its players in one
// pass and the plays are read on one loop, so the delay measured can only fall short of
// the relay's by what a busy loop delays one read and not the next (tolerance below);
// above it by at most what a busy machine adds (kSlack). Nothing is missing: a play that
// joins later starts counting where it joined, and one that ends at the same time stops
// where the delayed one got to.
TEST_F(CompareInterop, NginxRtmpAgainstItselfThroughADelay) {
  constexpr int64_t kDelayMs = 500;
  constexpr double kShortBy = 50;
  const uint16_t port = test::freePort();
  const test::NginxRtmp nginx(work_, port);
  ASSERT_EQ(nginx.error(), "");
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/stream";
  PeerProcess pub = test::PublishFixture(work_, url);
  ASSERT_TRUE(test::waitConnected(port, test::kHangGuard))
      << test::readText(work_.dir + "/publish.log");

  test::TcpRelay straight(port), delayed(port, std::chrono::milliseconds(kDelayMs));
  ASSERT_TRUE(straight.port() && delayed.port());
  const std::string straightUrl =
      "rtmp://127.0.0.1:" + std::to_string(straight.port()) + "/live/stream";
  const std::string delayedUrl =
      "rtmp://127.0.0.1:" + std::to_string(delayed.port()) + "/live/stream";
  const Compared c = compare({"--duration", "8", url, straightUrl, delayedUrl});
  EXPECT_EQ(c.exitCode, 0) << c.err.substr(0, 3000);
  // Over 5 s of 25 video and 43 audio frames a second, however late the delayed play
  // joined.
  expectSameFrames(c, straightUrl, 300);
  expectSameFrames(c, delayedUrl, 300);
  const json& d = c.summaries.at(delayedUrl)["compare"]["delay_ms"];
  EXPECT_GE(d["p50"].get<double>(), kDelayMs - kShortBy) << d;
  EXPECT_LE(d["p50"].get<double>(), kDelayMs + kSlackMs) << d;
  EXPECT_EQ(c.summaries.at(delayedUrl)["compare"]["dts_offset_ms"], 0);
  const json& s = c.summaries.at(straightUrl)["compare"]["delay_ms"];
  std::printf(
      "nginx-rtmp: straight p50 %.1f ms p95 %.1f ms; delayed by %lld ms: p50 %.1f ms, "
      "p95 %.1f ms, min %.1f, max %.1f\n",
      s["p50"].get<double>(), s["p95"].get<double>(), (long long)kDelayMs, d["p50"].get<double>(),
      d["p95"].get<double>(), d["min"].get<double>(), d["max"].get<double>());
  pub.Stop();
}

// node-media-server's HTTP-FLV and WebSocket-FLV against its RTMP: the same frames (its
// GOP cache starts each at a keyframe, the later joiner perhaps at a later one), each
// with its delay figures.
TEST_F(CompareInterop, NodeMediaServerRtmpAgainstItsHttpAndWsFlv) {
  const uint16_t rtmp = test::freePort(), http = test::freePort();
  PeerProcess nms = PeerProcess::Start(
      {"node", work_.scripts + "/nms-start.js", std::to_string(rtmp), std::to_string(http)},
      work_.dir + "/nms.log");
  ASSERT_TRUE(test::waitListening(rtmp, test::kHangGuard) &&
              test::waitListening(http, test::kHangGuard))
      << "node-media-server did not start: " << test::readText(work_.dir + "/nms.log");
  PeerProcess pub =
      test::PublishFixture(work_, "rtmp://127.0.0.1:" + std::to_string(rtmp) + "/live/s");
  ASSERT_TRUE(test::waitConnected(rtmp, test::kHangGuard))
      << test::readText(work_.dir + "/publish.log");
  const std::string host = "127.0.0.1:" + std::to_string(http);
  const std::string ref = "rtmp://127.0.0.1:" + std::to_string(rtmp) + "/live/s";
  const std::string flv = "http://" + host + "/live/s.flv", ws = "ws://" + host + "/live/s.flv";
  const Compared c = compare({"--duration", "6", ref, flv, ws});
  EXPECT_EQ(c.exitCode, 0) << c.err.substr(0, 3000);
  expectSameFrames(c, flv, 200);
  expectSameFrames(c, ws, 200);
  for (const std::string& url : {flv, ws}) {
    const json& s = c.summaries.at(url)["compare"];
    std::printf(
        "node-media-server %s vs rtmp: matched %d, offset %s, delay p50 %.1f ms p95 %.1f ms\n",
        url.substr(0, url.find(':')).c_str(), s["matched"].get<int>(),
        s["dts_offset_ms"].dump().c_str(), s["delay_ms"]["p50"].get<double>(),
        s["delay_ms"]["p95"].get<double>());
  }
  pub.Stop();
}

}  // namespace
}  // namespace pacelens
