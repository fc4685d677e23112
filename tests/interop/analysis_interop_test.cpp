// The analysis against real servers, each figure checked against what the arrangement
// implies: ffmpeg serving a file as fast as it can (speed far above 1), node-media-server
// with its GOP cache (a start burst of up to one GOP, then real time), nginx-rtmp (no
// cache: it holds video until the next keyframe).
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// The pace once the start burst is over: the least-squares slope of dts over arrival of
// the frames that arrived more than `after` ms after the first one. A slope, not two
// end points, because node-media-server delivers in bunches some 0.4 s apart.
double paceAfter(const std::vector<json>& frames, double after) {
  const double first = frames.front()["arrival_ms"];
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const json& f : frames) {
    const double x = f["arrival_ms"].get<double>(), y = f["dts"].get<double>();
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
    auto made = testing::runProgram({scripts_ + "/rtmp-make-fixture", fixture_, "8"}, 60s);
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
  // Nearly all of 8 s of video (the last ~0.1 s may not arrive), in far less time.
  EXPECT_GE(v["frames"].get<int>(), 190);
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
  // Join mid-stream, so the cache holds a part of a GOP.
  std::this_thread::sleep_for(2500ms);
  Played p = play({"--duration", "5", "http://127.0.0.1:" + std::to_string(http) + "/live/s.flv"});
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
  EXPECT_NEAR(paceAfter(frames, 1000), 1.0, 0.15);
  EXPECT_GE(v["speed"].get<double>(), 0.95);
  pub.Stop();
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
