// The analysis against real servers, each figure checked against what the arrangement
// implies: ffmpeg serving a file as fast as it can (speed far above 1), node-media-server
// with its GOP cache (a start burst of up to one GOP, then real time; its --report page
// shows both and passes the browser checks), nginx-rtmp (no cache: it holds video until
// the next keyframe).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/page_data.h"
#include "tests/support/peer_process.h"
#include "tests/support/subprocess.h"

namespace pacelens {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::PeerProcess;

// The publisher's GOP: rtmp-make-fixture puts a keyframe every 25 frames at 25 fps.
constexpr double kGopMs = 1000;

struct Played {
  int exitCode = -1;
  std::string out;  // the JSON lines
  std::string err;
  std::vector<json> packets;
  json summary;
};

Played play(const std::vector<std::string>& args) {
  std::vector<std::string> argv{testing::pacelensBinary(), "--json"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testing::runProgram(argv, 60s);
  Played p;
  p.exitCode = r.exitCode;
  p.out = r.out;
  p.err = r.err;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_TRUE(json::accept(line)) << line;
    json j = json::parse(line, nullptr, false);
    if (j.value("event", "") == "packet") p.packets.push_back(j);
    if (j.value("event", "") == "summary") p.summary = j;
  }
  EXPECT_TRUE(p.summary.is_object()) << "no summary line:\n" << r.out.substr(0, 2000);
  return p;
}

// Coded video frames (a sequence header has no lag).
std::vector<json> videoFrames(const Played& p) {
  std::vector<json> out;
  for (const json& j : p.packets) {
    if (j["type"] == "video" && !j["lag_ms"].is_null()) out.push_back(j);
  }
  return out;
}

// Arrival and dts of frames, in order.
struct Points {
  std::vector<double> t, dts;
};

Points points(const std::vector<json>& frames) {
  Points p;
  for (const json& f : frames) {
    p.t.push_back(f["arrival_ms"].get<double>());
    p.dts.push_back(f["dts"].get<double>());
  }
  return p;
}

// The pace once the start burst is over: the least-squares slope of dts over arrival of
// the frames that arrived more than `after` ms after the first one. A slope, not two
// end points, because node-media-server delivers in bunches some 0.4 s apart.
double paceAfter(const Points& frames, double after) {
  const double first = frames.t.front();
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < frames.t.size(); ++i) {
    const double x = frames.t[i], y = frames.dts[i];
    if (x <= first + after) continue;
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double d = n * sxx - sx * sx;
  return n > 2 && d > 0 ? (n * sxy - sx * sy) / d : 0;
}

class AnalysisInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* build = std::getenv("PACELENS_BUILD_DIR");
    const char* source = std::getenv("PACELENS_SOURCE_DIR");
    ASSERT_TRUE(build && source) << "run through ctest";
    work_ = std::string(build) + "/tests/interop/analysis-work";
    scripts_ = std::string(source) + "/tests/interop";
    std::filesystem::remove_all(work_);
    std::filesystem::create_directories(work_);
    fixture_ = work_ + "/fixture.flv";
    auto made = testing::runProgram({scripts_ + "/rtmp-make-fixture", fixture_, "10"}, 60s);
    ASSERT_EQ(made.exitCode, 0) << "cannot make the fixture: " << made.err;
  }

  // ffmpeg publishing the fixture in real time, in the background.
  PeerProcess publish(const std::string& url) {
    return PeerProcess::Start({"ffmpeg", "-nostdin", "-v", "error", "-re", "-i", fixture_, "-c",
                               "copy", "-f", "flv", url},
                              work_ + "/publish.log");
  }

  static inline std::string work_, scripts_, fixture_;
};

TEST_F(AnalysisInterop, FfmpegServingAsFastAsItCan) {
  const uint16_t port = test::freePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live/s.flv";
  PeerProcess ffmpeg = PeerProcess::Start({"ffmpeg", "-nostdin", "-v", "error", "-i", fixture_,
                                           "-c", "copy", "-f", "flv", "-listen", "1", url},
                                          work_ + "/ffmpeg-listen.log");
  ASSERT_TRUE(test::waitListening(port, 10s)) << test::readText(work_ + "/ffmpeg-listen.log");
  Played p = play({url});
  ffmpeg.Wait(5s);
  // ffmpeg closes abruptly at the end: an end by the server or a break.
  EXPECT_TRUE(p.exitCode == 0 || p.exitCode == 3) << p.err.substr(0, 2000);
  const json& v = p.summary["video"];
  // Nearly all of 10 s of video (the last ~0.1 s may not arrive), in far less time.
  EXPECT_GE(v["frames"].get<int>(), 240);
  EXPECT_GT(v["speed"].get<double>(), 5) << v;
  EXPECT_GT(p.summary["audio"]["speed"].get<double>(), 5);
  EXPECT_GT(v["burst_ms"].get<double>(), 2000);
  EXPECT_EQ(v["fps"]["mean"], 25);
  EXPECT_EQ(v["keyframe_interval_ms"]["mean"], kGopMs);
}

TEST_F(AnalysisInterop, NodeMediaServerGopCacheBurstThenRealTime) {
  const uint16_t rtmp = test::freePort(), http = test::freePort();
  PeerProcess nms = PeerProcess::Start(
      {"node", scripts_ + "/nms-start.js", std::to_string(rtmp), std::to_string(http)},
      work_ + "/nms.log");
  ASSERT_TRUE(test::waitListening(rtmp, 20s) && test::waitListening(http, 20s))
      << "node-media-server did not start: " << test::readText(work_ + "/nms.log");
  PeerProcess pub = publish("rtmp://127.0.0.1:" + std::to_string(rtmp) + "/live/s");
  ASSERT_TRUE(test::waitConnected(rtmp, 10s)) << test::readText(work_ + "/publish.log");
  // Join late in the third GOP (node-media-server runs some 0.3 s behind the publisher),
  // so the cache holds about half a GOP or more, and never so little that a late start
  // of the publisher or a slow server turns it into nothing.
  std::this_thread::sleep_for(2900ms);
  const std::string page = work_ + "/nms-report.html";
  Played p = play({"--duration", "5", "--report", page,
                   "http://127.0.0.1:" + std::to_string(http) + "/live/s.flv"});
  EXPECT_EQ(p.exitCode, 0) << p.err.substr(0, 2000);
  EXPECT_EQ(p.summary["end"], "limit_reached");

  // The headers come at timestamp 0, then the cached GOP from its keyframe.
  const std::vector<json> frames = videoFrames(p);
  ASSERT_GT(frames.size(), 50u);
  EXPECT_TRUE(frames.front()["keyframe"].get<bool>());
  const double firstDts = frames.front()["dts"];
  EXPECT_GE(firstDts, kGopMs);
  const json& v = p.summary["video"];
  // Up to one GOP at once plus the 250 ms window, never the headers' 0 to the GOP's start.
  const double burst = v["burst_ms"];
  EXPECT_GT(burst, 250);
  EXPECT_LE(burst, kGopMs + 250 + 200);
  EXPECT_LE(v["lag_ms"]["min"].get<double>(), -(burst - 250 - 200));
  // After the burst the pace is real time (node-media-server delivers in bunches).
  EXPECT_NEAR(paceAfter(points(frames), 1000), 1.0, 0.15);
  EXPECT_GE(v["speed"].get<double>(), 0.95);
  pub.Stop();

  // The page draws the same: its video pacing points from the first coded frame (the
  // first point of the lag series, a cached keyframe) rise by up to a GOP within 250 ms,
  // then follow the real-time line; its keyframe intervals are the GOP ffmpeg was given.
  const json d = testing::PageData(page);
  ASSERT_TRUE(d.is_object()) << "no page at " << page;
  EXPECT_TRUE(d["summary"].is_object());
  const Points drawn{d["pacing"]["video"]["t"].get<std::vector<double>>(),
                     d["pacing"]["video"]["dts"].get<std::vector<double>>()};
  ASSERT_FALSE(d["lag"]["video"]["t"].empty());
  const double t0 = d["lag"]["video"]["t"][0];
  size_t first = 0;
  while (first < drawn.t.size() && drawn.t[first] != t0) ++first;
  ASSERT_LT(first, drawn.t.size());
  const double dts0 = drawn.dts[first];
  EXPECT_GE(dts0, kGopMs);
  double ahead = 0;  // media time past dts0 that arrived within 250 ms
  for (size_t i = first; i < drawn.t.size() && drawn.t[i] <= t0 + 250; ++i) {
    ahead = std::max(ahead, drawn.dts[i] - dts0);
  }
  EXPECT_GT(ahead, 250);
  EXPECT_LE(ahead, kGopMs + 250 + 200);
  const Points live{std::vector<double>(drawn.t.begin() + long(first), drawn.t.end()),
                    std::vector<double>(drawn.dts.begin() + long(first), drawn.dts.end())};
  EXPECT_NEAR(paceAfter(live, 1000), 1.0, 0.15);
  // After the burst the frames run ahead of the real-time line from the first frame by
  // what the cache held: more than nothing, up to a GOP.
  double lead = 0, n = 0;
  for (size_t i = 0; i < live.t.size(); ++i) {
    if (live.t[i] <= t0 + 1000) continue;
    lead += live.dts[i] - dts0 - (live.t[i] - t0);
    n += 1;
  }
  ASSERT_GT(n, 0);
  lead /= n;
  EXPECT_GT(lead, 100);
  EXPECT_LE(lead, kGopMs + 100);
  ASSERT_TRUE(d["diagonal"].is_object());
  EXPECT_LE(d["diagonal"]["t"].get<double>(), t0);  // the real-time line from the first frame
  const auto gops = d["keyframes"]["interval"].get<std::vector<double>>();
  EXPECT_GE(gops.size(), 3u);  // 5 s from a keyframe
  for (double g : gops) EXPECT_EQ(g, kGopMs);

  // And it passes the browser checks: no console error, no request, every chart drawn,
  // the pacing chart equal to the JSON lines' packet events.
  const std::string jsonl = work_ + "/nms-report.jsonl";
  std::ofstream(jsonl, std::ios::binary) << p.out;
  auto checked = testing::runProgram(
      {"env",
       "PLAYWRIGHT_CORE=" + std::string(std::getenv("PACELENS_SOURCE_DIR")) +
           "/third_party/playwright/node_modules/playwright-core",
       "node", scripts_ + "/page-check.js", page, jsonl, work_ + "/nms-report-1280x800.png"},
      120s);
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
  std::printf(
      "node-media-server page: first frame dts %.0f, %.0f ms of video within 250 ms, "
      "then pace %.3f, %.0f ms ahead of real time; %s",
      dts0, ahead, paceAfter(live, 1000), lead, checked.out.c_str());
}

TEST_F(AnalysisInterop, NginxRtmpHoldsVideoUntilAKeyframe) {
  const uint16_t port = test::freePort();
  const std::string dir = work_ + "/nginx";
  auto started =
      testing::runProgram({scripts_ + "/rtmp-nginx-start", dir, std::to_string(port)}, 20s);
  ASSERT_EQ(started.exitCode, 0) << "nginx-rtmp did not start: " << started.err;
  struct Stop {
    std::string pidFile;
    ~Stop() {
      const std::string pid = test::readText(pidFile);
      if (!pid.empty()) testing::runProgram({"kill", pid.substr(0, pid.find('\n'))}, 5s);
    }
  } stop{dir + "/nginx.pid"};
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/stream";
  PeerProcess pub = publish(url);
  ASSERT_TRUE(test::waitConnected(port, 10s)) << test::readText(work_ + "/publish.log");
  std::this_thread::sleep_for(1500ms);
  Played p = play({"--duration", "3", url});
  EXPECT_EQ(p.exitCode, 0) << p.err.substr(0, 2000);

  const std::vector<json> frames = videoFrames(p);
  ASSERT_GT(frames.size(), 25u);
  EXPECT_TRUE(frames.front()["keyframe"].get<bool>());
  const json& s = p.summary;
  // Audio at once, video only from the next keyframe: up to a GOP later.
  EXPECT_LE(s["first_audio_ms"].get<double>(), s["first_video_ms"].get<double>());
  EXPECT_LE(s["first_video_ms"].get<double>() - s["first_audio_ms"].get<double>(), kGopMs + 200);
  EXPECT_EQ(s["first_keyframe_ms"], s["first_video_ms"]);
  // No cache: what arrives in the first 250 ms is about 250 ms of media.
  EXPECT_LE(s["video"]["burst_ms"].get<double>(), 250 + 150);
  EXPECT_NEAR(s["video"]["speed"].get<double>(), 1.0, 0.15);
  EXPECT_NEAR(s["audio"]["speed"].get<double>(), 1.0, 0.15);
  pub.Stop();
}

}  // namespace
}  // namespace pacelens
