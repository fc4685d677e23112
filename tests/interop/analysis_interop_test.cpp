// The analysis against real servers: ffmpeg serving a file as fast as it can (speed far
// above 1), node-media-server with its GOP cache (a start burst of up to one GOP, then
// real time; its --report page shows both and passes the browser checks), nginx-rtmp (no
// cache: it holds video until the next keyframe). The figures taken from arrival times
// (burst, speed, lag) are checked against the packet events, the tool's own clock; what
// the arrangement implies about them is checked with bounds that a busy machine, adding
// up to kSlack to any delay, cannot break. The rest comes from timestamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/interop_work.h"
#include "tests/support/page_data.h"
#include "tests/support/peer_process.h"
#include "tests/support/subprocess.h"
#include "tests/support/timing.h"

namespace pacelens {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::PeerProcess;

// The publisher's GOP: rtmp-make-fixture puts a keyframe every 25 frames at 25 fps.
constexpr double kGopMs = 1000;
// The fixture's length: long enough for every play below to end by its --duration.
constexpr int kFixtureSeconds = 25;
constexpr double kSlackMs = std::chrono::duration<double, std::milli>(test::kSlack).count();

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
  auto r = testing::runProgram(argv, 2 * test::kHangGuard);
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

// Coded frames of a track (a sequence header has no lag).
std::vector<json> codedFrames(const Played& p, const std::string& track = "video") {
  std::vector<json> out;
  for (const json& j : p.packets) {
    if (j["type"] == track && !j["lag_ms"].is_null()) out.push_back(j);
  }
  return out;
}

// A track's arrival figures as the analysis defines them, from the frames' arrival times
// and timestamps (a clean stream: the media clock is the dts since the first frame).
struct Arrivals {
  double burst = 0;               // media time arrived within 250 ms of the first frame
  double speed = 0;               // media time over the time from the first frame to the last
  double lagMin = 0, lagMax = 0;  // arrival since the first frame minus media time
};

Arrivals arrivals(const std::vector<json>& frames) {
  Arrivals a;
  if (frames.empty()) return a;
  const double t0 = frames.front()["arrival_ms"], dts0 = frames.front()["dts"];
  double media = 0, since = 0;
  for (const json& f : frames) {
    since = f["arrival_ms"].get<double>() - t0;
    media = f["dts"].get<double>() - dts0;
    if (since <= 250) a.burst = media;
    a.lagMin = std::min(a.lagMin, since - media);
    a.lagMax = std::max(a.lagMax, since - media);
  }
  if (since > 0) a.speed = media / since;
  return a;
}

// The summary's arrival figures of a track are those of its packet events.
void expectArrivalFigures(const json& track, const Arrivals& a) {
  EXPECT_NEAR(track["burst_ms"].get<double>(), a.burst, 0.01) << track;
  // Both sides rounded to the microsecond: over a short time that shows in the speed.
  EXPECT_NEAR(track["speed"].get<double>(), a.speed, 0.001 + a.speed * 1e-4) << track;
  EXPECT_NEAR(track["lag_ms"]["min"].get<double>(), a.lagMin, 0.01) << track;
  EXPECT_NEAR(track["lag_ms"]["max"].get<double>(), a.lagMax, 0.01) << track;
}

// Arrival and dts of frames, in order.
struct Points {
  std::vector<double> t, dts;
};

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
    const std::string err = test::MakeInteropWork("analysis-work", kFixtureSeconds, interop_);
    ASSERT_EQ(err, "");
    work_ = interop_.dir;
    scripts_ = interop_.scripts;
    fixture_ = interop_.fixture;
  }

  // ffmpeg publishing the fixture in real time, in the background, telling how far it
  // has got in progress_.
  PeerProcess publish(const std::string& url) {
    return test::PublishFixture(interop_, url, progress_);
  }

  // Waits until the publisher has sent ms of media, by its own account.
  bool waitPublished(double ms) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(ms)) +
                        test::kHangGuard;
    while (std::chrono::steady_clock::now() < giveUp) {
      const std::string text = test::readText(progress_);
      const size_t at = text.rfind("out_time_us=");
      // "N/A" before the first packet reads as 0.
      if (at != std::string::npos && std::strtod(text.c_str() + at + 12, nullptr) / 1000 >= ms) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static inline test::InteropWork interop_;
  static inline std::string work_, scripts_, fixture_;
  std::string progress_ = work_ + "/publish.progress";
};

TEST_F(AnalysisInterop, FfmpegServingAsFastAsItCan) {
  const uint16_t port = test::freePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live/s.flv";
  PeerProcess ffmpeg = PeerProcess::Start({"ffmpeg", "-nostdin", "-v", "error", "-i", fixture_,
                                           "-c", "copy", "-f", "flv", "-listen", "1", url},
                                          work_ + "/ffmpeg-listen.log");
  ASSERT_TRUE(test::waitListening(port, test::kHangGuard))
      << test::readText(work_ + "/ffmpeg-listen.log");
  Played p = play({url});
  ffmpeg.Wait(test::kHangGuard);
  // ffmpeg closes abruptly at the end: an end by the server or a break.
  EXPECT_TRUE(p.exitCode == 0 || p.exitCode == 3) << p.err.substr(0, 2000);
  const json& v = p.summary["video"];
  // Nearly all of the video (the last ~0.1 s may not arrive).
  EXPECT_GE(v["frames"].get<int>(), kFixtureSeconds * 25 - 10);
  const Arrivals video = arrivals(codedFrames(p)), audio = arrivals(codedFrames(p, "audio"));
  expectArrivalFigures(v, video);
  expectArrivalFigures(p.summary["audio"], audio);
  // Unpaced, the whole file arrives in what the machine takes to pass it on, well within
  // kSlack: a speed of at least its media time over kSlack, where a server that paces
  // in real time gives 1.
  const double fastest = (kFixtureSeconds * 1000 - 500) / kSlackMs;
  EXPECT_GT(video.speed, fastest);
  EXPECT_GT(audio.speed, fastest);
  std::printf("ffmpeg as fast as it can: burst %.0f ms, speed %.1f\n", video.burst, video.speed);
  EXPECT_EQ(v["fps"]["mean"], 25);
  EXPECT_EQ(v["keyframe_interval_ms"]["mean"], kGopMs);
}

TEST_F(AnalysisInterop, NodeMediaServerGopCacheBurstThenRealTime) {
  const uint16_t rtmp = test::freePort(), http = test::freePort();
  PeerProcess nms = PeerProcess::Start(
      {"node", scripts_ + "/nms-start.js", std::to_string(rtmp), std::to_string(http)},
      work_ + "/nms.log");
  ASSERT_TRUE(test::waitListening(rtmp, test::kHangGuard) &&
              test::waitListening(http, test::kHangGuard))
      << "node-media-server did not start: " << test::readText(work_ + "/nms.log");
  PeerProcess pub = publish("rtmp://127.0.0.1:" + std::to_string(rtmp) + "/live/s");
  ASSERT_TRUE(test::waitConnected(rtmp, test::kHangGuard))
      << test::readText(work_ + "/publish.log");
  // Join in the middle of a GOP once the publisher is far enough on that the cache
  // holds a later GOP than the first, even with node-media-server kSlack behind it.
  ASSERT_TRUE(waitPublished(kGopMs + kSlackMs + kGopMs / 2)) << test::readText(progress_);
  const std::string page = work_ + "/nms-report.html";
  Played p = play({"--duration", "8", "--report", page,
                   "http://127.0.0.1:" + std::to_string(http) + "/live/s.flv"});
  EXPECT_EQ(p.exitCode, 0) << p.err.substr(0, 2000);
  EXPECT_EQ(p.summary["end"], "limit_reached");

  // The headers come at timestamp 0, then the cached GOP from its keyframe.
  const std::vector<json> frames = codedFrames(p);
  ASSERT_GT(frames.size(), 50u);
  EXPECT_TRUE(frames.front()["keyframe"].get<bool>());
  const double firstDts = frames.front()["dts"];
  EXPECT_GE(firstDts, kGopMs);
  const json& v = p.summary["video"];
  const Arrivals video = arrivals(frames);
  expectArrivalFigures(v, video);
  // The frames run ahead of the real-time line from the first one by what the cache
  // held, up to a GOP (and node-media-server's 0.3 s behind the publisher), plus what a
  // read that a busy machine delays gathers; a server that did not pace would run
  // seconds ahead. Behind it only by what a busy machine holds them up.
  EXPECT_GE(video.lagMin, -(kGopMs + 300 + kSlackMs));
  EXPECT_LE(video.lagMax, kSlackMs);
  pub.Stop();

  // The page draws the same: its video pacing points from the first coded frame (the
  // first point of the lag series, a cached keyframe), along or ahead of the real-time
  // line from it; its keyframe intervals are the GOP ffmpeg was given.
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
  EXPECT_EQ(dts0, firstDts);
  double ahead = 0;  // media time past dts0 that arrived within 250 ms
  for (size_t i = first; i < drawn.t.size() && drawn.t[i] <= t0 + 250; ++i) {
    ahead = std::max(ahead, drawn.dts[i] - dts0);
  }
  const Points live{std::vector<double>(drawn.t.begin() + long(first), drawn.t.end()),
                    std::vector<double>(drawn.dts.begin() + long(first), drawn.dts.end())};
  // How far, on average after the first second, the frames run ahead of the real-time
  // line from the first frame: what the cache held, on an idle machine.
  double lead = 0, n = 0;
  for (size_t i = 0; i < live.t.size(); ++i) {
    if (live.t[i] <= t0 + 1000) continue;
    lead += live.dts[i] - dts0 - (live.t[i] - t0);
    n += 1;
  }
  ASSERT_GT(n, 0);
  lead /= n;
  ASSERT_TRUE(d["diagonal"].is_object());
  EXPECT_LE(d["diagonal"]["t"].get<double>(), t0);  // the real-time line from the first frame
  const auto gops = d["keyframes"]["interval"].get<std::vector<double>>();
  // At least 3 s of live media in an 8 s play, however late the publisher runs: a
  // keyframe at dts0 and three more.
  EXPECT_GE(gops.size(), 3u);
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
  const test::NginxRtmp nginx(interop_, port);
  ASSERT_EQ(nginx.error(), "");
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/stream";
  PeerProcess pub = publish(url);
  ASSERT_TRUE(test::waitConnected(port, test::kHangGuard))
      << test::readText(work_ + "/publish.log");
  // Join in the middle of the second GOP.
  ASSERT_TRUE(waitPublished(kGopMs * 1.5)) << test::readText(progress_);
  Played p = play({"--duration", "8", url});
  EXPECT_EQ(p.exitCode, 0) << p.err.substr(0, 2000);

  const std::vector<json> frames = codedFrames(p), audioFrames = codedFrames(p, "audio");
  ASSERT_GT(frames.size(), 25u);
  ASSERT_FALSE(audioFrames.empty());
  EXPECT_TRUE(frames.front()["keyframe"].get<bool>());
  const json& s = p.summary;
  EXPECT_EQ(s["first_keyframe_ms"], s["first_video_ms"]);
  // Audio from where the player joined, video only from the next keyframe: up to a GOP
  // later in the stream (and an audio frame either way, as the two interleave).
  const double videoAfterAudio =
      frames.front()["dts"].get<double>() - audioFrames.front()["dts"].get<double>();
  EXPECT_GE(videoAfterAudio, -50);
  EXPECT_LE(videoAfterAudio, kGopMs + 50);
  const Arrivals video = arrivals(frames), audio = arrivals(audioFrames);
  expectArrivalFigures(s["video"], video);
  expectArrivalFigures(s["audio"], audio);
  // No cache, a real-time publisher: the frames keep to the real-time line from the
  // first one, ahead of or behind it only by what a busy machine delays.
  for (const Arrivals& a : {video, audio}) {
    EXPECT_GE(a.lagMin, -kSlackMs);
    EXPECT_LE(a.lagMax, kSlackMs);
  }
  std::printf("nginx-rtmp: video %.0f ms after audio; burst %.0f ms, speed %.3f, lag %.0f..%.0f\n",
              videoAfterAudio, video.burst, video.speed, video.lagMin, video.lagMax);
  pub.Stop();
}

}  // namespace
}  // namespace pacelens
