// The analysis through the built binary: a loopback HTTP-FLV server paces a timeline
// the test arranges (a cached GOP sent at once, live frames in real time, a relay that
// holds the stream for 2 s),
// and every figure is checked against that arrangement. Every line of standard output
// is parsed back with a real JSON parser.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback/web_server.h"
#include "tests/support/flv_fixture.h"
#include "tests/support/page_data.h"
#include "tests/support/peer_process.h"
#include "tests/support/subprocess.h"
#include "tests/support/tcp_relay.h"
#include "tests/support/timing.h"

namespace pacelens {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::pacelensBinary;
using testing::PageData;
using testing::runProgram;
using testing::stripLogHeaders;

const std::string kAvcHeader("\x17\x00\x00\x00\x00\x01\x64\x00\x1f\xff", 10);
const std::string kAacHeader("\xAF\x00\x12\x10", 4);

std::string avcFrame(bool key) {
  std::string b(200, '\x41');
  b[0] = key ? '\x17' : '\x27';
  b[1] = '\x01';
  b[2] = b[3] = b[4] = '\0';
  return b;
}

std::string aacFrame() {
  std::string b(50, '\x21');
  b[0] = '\xAF';
  b[1] = '\x01';
  return b;
}

// One step of a served timeline: the bytes of a tag, after a pause.
struct Step {
  std::chrono::milliseconds pauseBefore;
  std::string bytes;
};

// An HTTP-FLV server that plays steps to each player, then ends the body.
std::unique_ptr<loopback::HttpServer> serve(std::vector<Step> steps, bool endless = false) {
  auto shared = std::make_shared<std::vector<Step>>(std::move(steps));
  return std::make_unique<loopback::HttpServer>([shared, endless](const std::string&) {
    auto next = std::make_shared<size_t>(0);
    loopback::HttpReply reply{{"HTTP/1.1 200 OK\r\n\r\n" + test::FlvHeader()}};
    reply.more = [shared, next, endless](std::string& piece, const loopback::ClientGone&) {
      if (*next >= shared->size()) {
        if (!endless) return false;
        std::this_thread::sleep_for(20ms);
        piece = test::FlvTag(18, 0, "x");
        return true;
      }
      const Step& s = (*shared)[(*next)++];
      if (s.pauseBefore > 0ms) std::this_thread::sleep_for(s.pauseBefore);
      piece = s.bytes;
      return true;
    };
    return reply;
  });
}

std::string url(const loopback::HttpServer& s) {
  return "http://127.0.0.1:" + std::to_string(s.port()) + "/live/stream.flv?token=secret";
}

testing::RunResult run(std::vector<std::string> args) {
  args.insert(args.begin(), pacelensBinary());
  return runProgram(args, 30s);
}

std::vector<json> parseLines(const std::string& out) {
  std::vector<json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_TRUE(json::accept(line)) << line;
    lines.push_back(json::parse(line, nullptr, false));
  }
  return lines;
}

size_t countEvents(const std::vector<json>& lines, const std::string& event) {
  size_t n = 0;
  for (const json& j : lines) n += j.value("event", "") == event;
  return n;
}

// The error lines of standard error, without colour.
std::vector<std::string> errorLines(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(stripLogHeaders(err));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("\33[31m[E] ")) out.push_back(line.substr(9, line.size() - 9 - 4));
  }
  return out;
}

std::string tempPage(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          ("pacelens-" + name + "-" + std::to_string(::getpid()) + ".html"))
      .string();
}

// A server with a GOP cache: headers, then one cached second (10000..10960) at once, then
// one second of live frames in real time, then the end of the body.
TEST(AnalysisE2E, GopCacheBurstThenRealTime) {
  std::vector<Step> steps{{0ms, test::FlvTag(18, 0, std::string("\x02\x00\x0aonMetaData", 13))},
                          {0ms, test::FlvTag(9, 0, kAvcHeader)},
                          {0ms, test::FlvTag(8, 0, kAacHeader)}};
  for (uint32_t i = 0; i < 50; ++i) {  // cached: video every 40 ms, audio between
    steps.push_back({0ms, test::FlvTag(9, 10000 + 40 * i, avcFrame(i == 0))});
    steps.push_back({0ms, test::FlvTag(8, 10020 + 40 * i, aacFrame())});
  }
  for (uint32_t i = 0; i < 25; ++i) {  // live
    steps.push_back({40ms, test::FlvTag(9, 12000 + 40 * i, avcFrame(i == 0))});
    steps.push_back({0ms, test::FlvTag(8, 12020 + 40 * i, aacFrame())});
  }
  auto server = serve(steps);
  auto r =
      run({"--json", "--summary", "--fail-on", "stall,anomaly,fps<20,ttff>5000", url(*server)});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(errorLines(r.err), ::testing::ElementsAre("http/ws-flv ReadMessage error,EOF"));

  const std::vector<json> lines = parseLines(r.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), json::parse(R"({"event":"start","version":1,
      "url":"http://127.0.0.1:)" + std::to_string(server->port()) +
                                       R"(/live/stream.flv?token=*","transport":"http"})"));
  EXPECT_EQ(lines.back()["event"], "summary");
  EXPECT_EQ(countEvents(lines, "summary"), 1u);
  EXPECT_EQ(countEvents(lines, "packet"), steps.size());
  EXPECT_EQ(countEvents(lines, "stall"), 0u);
  EXPECT_EQ(countEvents(lines, "anomaly"), 0u);
  EXPECT_GE(countEvents(lines, "phase"), 3u);

  const json& s = lines.back();
  EXPECT_EQ(s["end"], "ended_by_server");
  EXPECT_EQ(s["exit_status"], 0);
  EXPECT_TRUE(s["phases"].contains("play_start"));
  const json& v = s["video"];
  EXPECT_EQ(v["count"], 76);
  EXPECT_EQ(v["frames"], 75);
  // Burst, speed and lag follow from the video frames' arrival times on the tool's own
  // clock (the packet events), so a busy machine that reads the cache late changes the
  // figures but not whether they are right.
  double firstArrival = -1, lastArrival = 0, lastMedia = 0, burst = 0, lagMin = 0;
  for (const json& j : lines) {
    if (j.value("event", "") != "packet" || j["type"] != "video" || j["dts"] < 10000) continue;
    const double arrival = j["arrival_ms"].get<double>();
    const double media = j["dts"].get<double>() - 10000;
    if (firstArrival < 0) firstArrival = arrival;
    if (arrival - firstArrival <= 250) burst = media;  // the start burst's window
    lagMin = std::min(lagMin, arrival - firstArrival - media);
    lastArrival = arrival;
    lastMedia = media;
  }
  ASSERT_GE(firstArrival, 0) << r.out;
  EXPECT_EQ(lastMedia, 2960);
  EXPECT_NEAR(v["burst_ms"].get<double>(), burst, 0.01);
  EXPECT_NEAR(v["speed"].get<double>(), lastMedia / (lastArrival - firstArrival), 0.001);
  EXPECT_NEAR(v["lag_ms"]["min"].get<double>(), lagMin, 0.01);
  // On an idle machine the whole cache arrives in the window (a burst of 1960 ms and
  // more); a busy one may spread it wider, which the figures above then follow.
  std::printf("burst %.0f ms, speed %.2f, first and last video frame %.0f ms apart\n", burst,
              lastMedia / (lastArrival - firstArrival), lastArrival - firstArrival);
  EXPECT_GT(burst, 0);
  EXPECT_EQ(v["fps"], json::parse(R"({"mean":25.0,"min":25.0,"max":25.0})"));
  EXPECT_EQ(v["keyframe_interval_ms"], json::parse(R"({"min":2000.0,"mean":2000.0,"max":2000.0})"));
  EXPECT_EQ(s["audio"]["frames"], 75);
  EXPECT_LE(s["first_video_ms"].get<double>(), s["first_audio_ms"].get<double>());
  EXPECT_EQ(s["first_keyframe_ms"], s["first_video_ms"]);

  // --summary: after the end line, at the info level.
  const std::string err = stripLogHeaders(r.err);
  const size_t end = err.find("ReadMessage error,EOF");
  const size_t head = err.find("\33[34m[I] summary: ended by server, exit status 0, ");
  ASSERT_NE(head, std::string::npos) << err;
  EXPECT_GT(head, end);
  EXPECT_NE(err.find("[I]   fps (mean)                  25.00      25.00      25.00"),
            std::string::npos);
}

// A relay between server and player holds the stream for 2 s a second into it; what the
// server sent meanwhile then arrives at once. One stall of about 2 s on each track, from
// the last frame before the hold; --fail-on stall fails the run. The page (--report,
// rewritten every 0.2 s) shows the silence while the hold lasts, from the same last
// frames, and at the end the same stalls as the JSON lines.
TEST(AnalysisE2E, RelayHoldOfTwoSecondsIsOneStallPerTrack) {
  std::vector<Step> steps{{0ms, test::FlvTag(9, 0, kAvcHeader)},
                          {0ms, test::FlvTag(8, 0, kAacHeader)}};
  size_t firstSecond = 0;  // the bytes of the headers and the first 25 frame pairs
  for (uint32_t i = 0; i < 75; ++i) {
    if (i == 25) {
      firstSecond = std::string("HTTP/1.1 200 OK\r\n\r\n").size() + test::FlvHeader().size();
      for (const Step& st : steps) firstSecond += st.bytes.size();
    }
    steps.push_back({40ms, test::FlvTag(9, 40 * i, avcFrame(i % 50 == 0))});
    steps.push_back({0ms, test::FlvTag(8, 40 * i + 20, aacFrame())});
  }
  auto server = serve(steps);
  test::TcpRelay relay(server->port());
  ASSERT_NE(relay.port(), 0);
  const std::string through =
      "http://127.0.0.1:" + std::to_string(relay.port()) + "/live/stream.flv";
  const std::string page = tempPage("relay");
  auto player = std::async(std::launch::async, [&] {
    return run(
        {"--json", "--fail-on", "stall", "--report", page, "--report-every", "0.2", through});
  });
  const auto firstSecondBy = std::chrono::steady_clock::now() + test::kHangGuard;
  while (relay.downstream() < firstSecond && std::chrono::steady_clock::now() < firstSecondBy) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(relay.downstream(), firstSecond);
  // The hold lasts 2 s, and longer if the page is slow to show it: it ends once both
  // the page has shown the silence (or the hang guard has passed) and 2 s have.
  const auto holdStart = std::chrono::steady_clock::now();
  relay.holdFor(test::kHangGuard);
  json during;
  while (std::chrono::steady_clock::now() < holdStart + test::kHangGuard) {
    std::this_thread::sleep_for(10ms);
    const json d = PageData(page);
    if (d.is_object() && d["silence"].size() == 2) {
      during = d;
      break;
    }
  }
  std::this_thread::sleep_until(holdStart + 2000ms);
  relay.release();
  const double heldMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - holdStart)
          .count();
  auto r = player.get();
  const json after = PageData(page);
  std::filesystem::remove(page);

  EXPECT_EQ(r.exitCode, 4) << r.err;
  const std::vector<json> lines = parseLines(r.out);
  std::vector<json> stalls;
  for (const json& j : lines) {
    if (j.value("event", "") == "stall") stalls.push_back(j);
  }
  ASSERT_EQ(stalls.size(), 2u) << r.out;
  for (const json& st : stalls) {
    // The hold, from the last frame before it (40 ms apart) to the first after it, plus
    // what a busy machine adds to the relay's and the player's wake-ups.
    const double slackMs = std::chrono::duration<double, std::milli>(test::kSlack).count();
    EXPECT_GE(st["gap_ms"].get<double>(), 1950) << st;
    EXPECT_LT(st["gap_ms"].get<double>(), heldMs + 40 + slackMs) << st;
    EXPECT_GE(st["at_ms"].get<double>(), 900) << st;  // about a second into the stream
  }
  EXPECT_NE(stalls[0]["track"], stalls[1]["track"]);
  ASSERT_FALSE(lines.empty());
  const json& s = lines.back();
  EXPECT_EQ(s["exit_status"], 4);
  EXPECT_EQ(s["video"]["stalls"]["count"], 1);
  EXPECT_EQ(s["audio"]["stalls"]["count"], 1);
  EXPECT_EQ(s["video"]["frames"], 75);
  const std::vector<std::string> errors = errorLines(r.err);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "http/ws-flv ReadMessage error,EOF");
  EXPECT_THAT(errors[1], ::testing::StartsWith("fail-on stall: 2 stalls, longest "));

  // During the hold: a silence per track, longer than a stall (1000 ms) and shorter than
  // the stall it became, from the frame the stall starts at; the page was written that
  // long after the last arrival.
  ASSERT_TRUE(during.is_object()) << "no page showed the silence during the hold";
  std::printf("held %.0f ms: silence %s\n", heldMs, during["silence"].dump().c_str());
  EXPECT_TRUE(during["summary"].is_null());
  EXPECT_GT(during["written_ms"].get<double>() - during["updated_ms"].get<double>(), 1000);
  for (const json& si : during["silence"]) {
    const json* st = &stalls[0];
    if (si["track"] != (*st)["track"]) st = &stalls[1];
    EXPECT_EQ(si["at_ms"], (*st)["at_ms"]) << si;
    EXPECT_GT(si["gap_ms"].get<double>(), 1000) << si;
    EXPECT_LT(si["gap_ms"].get<double>(), (*st)["gap_ms"].get<double>()) << si;
  }
  // At the end: exactly the JSON lines' stalls, nothing silent.
  ASSERT_TRUE(after.is_object());
  EXPECT_EQ(after["silence"], json::array());
  ASSERT_EQ(after["stalls"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    for (const char* k : {"track", "at_ms", "gap_ms"})
      EXPECT_EQ(after["stalls"][i][k], stalls[i][k]);
  }
}

// --count stops a stream that would go on: status 0, a limit; only audio and video count.
TEST(AnalysisE2E, CountStopsALiveStream) {
  std::vector<Step> steps{{0ms, test::FlvTag(18, 0, "x")}};
  for (uint32_t i = 0; i < 10; ++i) steps.push_back({0ms, test::FlvTag(9, 40 * i, avcFrame(true))});
  auto server = serve(steps, true);
  auto r = run({"--count", "4", "--json", url(*server)});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(errorLines(r.err), ::testing::ElementsAre());
  const std::vector<json> lines = parseLines(r.out);
  EXPECT_EQ(countEvents(lines, "packet"), 5u);  // metadata and 4 video messages
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["end"], "limit_reached");
  EXPECT_EQ(lines.back()["video"]["count"], 4);

  // Without --json nothing goes to standard output; --count alone runs no analysis.
  auto quiet = run({"--count", "2", url(*server)});
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(stripLogHeaders(quiet.err).find("summary"), std::string::npos);
}

// A bad check list is a usage error: a line naming it, then the usage lines; nothing runs.
TEST(AnalysisE2E, UnknownCheckIsAUsageError) {
  for (const char* list : {"stall,jitter>3", "anomaly:nope", "ttff>soon"}) {
    auto r = run({"--json", "--fail-on", list, "http://127.0.0.1:1/x.flv"});
    EXPECT_EQ(r.exitCode, 2) << list;
    EXPECT_EQ(r.out, "") << list;
    const std::vector<std::string> errors = errorLines(r.err);
    ASSERT_EQ(errors.size(), 5u) << r.err;
    EXPECT_THAT(errors[0], ::testing::StartsWith("--fail-on: "));
    EXPECT_EQ(errors[1], "pacelens rtmp|kmp|http|ws://serverip/live/stream(.flv)");
  }
}

// A play that cannot start still ends its JSON with the summary.
TEST(AnalysisE2E, CouldNotStartStillSummarises) {
  auto server = std::make_unique<loopback::HttpServer>(
      [](const std::string&) { return loopback::Respond(404, "no"); });
  auto r = run({"--json", "--summary", url(*server)});
  EXPECT_EQ(r.exitCode, 1);
  const std::vector<json> lines = parseLines(r.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front()["event"], "start");
  EXPECT_EQ(lines.back()["event"], "summary");
  EXPECT_EQ(lines.back()["end"], "could_not_start");
  EXPECT_EQ(lines.back()["exit_status"], 1);
  EXPECT_TRUE(lines.back()["first_packet_ms"].is_null());
  EXPECT_NE(r.err.find("[I] summary: could not start, exit status 1"), std::string::npos);
}

// --report beside --json: the page holds the run's events as the JSON lines give them
// (the pacing series are the packet events), the stall, the summary and the URL without
// its secret. A folder that is not there is one error line; the run's status stays.
TEST(AnalysisE2E, ReportPageHoldsTheRunsEvents) {
  std::vector<Step> steps{{0ms, test::FlvTag(9, 0, kAvcHeader)},
                          {0ms, test::FlvTag(8, 0, kAacHeader)}};
  for (uint32_t i = 0; i < 40; ++i) {
    steps.push_back({i == 20 ? 1500ms : 20ms, test::FlvTag(9, 40 * i, avcFrame(i % 10 == 0))});
    steps.push_back({0ms, test::FlvTag(8, 40 * i + 20, aacFrame())});
  }
  auto server = serve(steps);
  const std::string page = tempPage("report");
  auto r = run({"--json", "--report", page, url(*server)});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::ifstream in(page, std::ios::binary);
  const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const json d = PageData(page);
  std::filesystem::remove(page);
  EXPECT_EQ(html.find("secret"), std::string::npos);
  ASSERT_TRUE(d.is_object());

  json want = {{"audio", {{"t", json::array()}, {"dts", json::array()}}},
               {"video", {{"t", json::array()}, {"dts", json::array()}}}};
  json stalls = json::array();
  const std::vector<json> lines = parseLines(r.out);
  for (const json& e : lines) {
    if (e["event"] == "packet") {
      want[e["type"].get<std::string>()]["t"].push_back(e["arrival_ms"]);
      want[e["type"].get<std::string>()]["dts"].push_back(e["dts"]);
    } else if (e["event"] == "stall") {
      stalls.push_back({{"track", e["track"]}, {"at_ms", e["at_ms"]}, {"gap_ms", e["gap_ms"]}});
    }
  }
  EXPECT_EQ(want["video"]["t"].size(), 41u);
  EXPECT_EQ(d["pacing"], want);
  EXPECT_EQ(stalls.size(), 2u);
  EXPECT_EQ(d["stalls"], stalls);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(d["summary"], lines.back());
  EXPECT_EQ(d["url"], lines.front()["url"]);
  EXPECT_EQ(d["transport"], "http");
  EXPECT_EQ(d["keyframes"]["interval"], json::array({400, 400, 400}));

  auto bad = run({"--report", "/nonexistent-folder/r.html", url(*server)});
  EXPECT_EQ(bad.exitCode, 0) << bad.err;
  const std::vector<std::string> errors = errorLines(bad.err);
  ASSERT_EQ(errors.size(), 2u) << bad.err;
  EXPECT_THAT(errors[1], ::testing::StartsWith("report: cannot write /nonexistent-folder/"));
}

// A socket listening on a port of 127.0.0.1 the system chose; closed with the object.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  Listener() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      port = ntohs(sa.sin_port);
    }
  }
  ~Listener() { ::close(fd); }
};

// The value of the first series of the page whose line starts with prefix and holds
// every one of parts; unset when there is none.
std::optional<double> seriesValue(const std::string& page, const std::string& prefix,
                                  const std::vector<std::string>& parts) {
  std::istringstream in(page);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix)) continue;
    bool all = true;
    for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return std::stod(line.substr(line.rfind(' ') + 1));
  }
  return std::nullopt;
}

// --metrics with one URL: while it plays, /metrics shows it up at about 25 fps under the
// URL without its secret; the play ends as it would without the option.
TEST(AnalysisE2E, MetricsPageWhilePlaying) {
  std::vector<Step> steps{{0ms, test::FlvTag(9, 0, kAvcHeader)}};
  for (uint32_t i = 0; i < 100; ++i) {
    steps.push_back({40ms, test::FlvTag(9, 40 * i, avcFrame(i % 50 == 0))});
  }
  auto server = serve(steps);
  const uint16_t port = test::freePort();
  ASSERT_NE(port, 0);
  auto player = std::async(std::launch::async, [&] {
    return run({"--metrics", "127.0.0.1:" + std::to_string(port), url(*server)});
  });
  const std::string stream =
      "stream=\"" + url(*server).substr(0, url(*server).find('?')) + "?token=*\"";
  std::string page;
  std::optional<double> up, fps;
  // The page lives only while the 4 s stream plays: poll until it shows what is wanted,
  // until the player has ended (then the checks below fail and show the last page), or
  // for the hang guard.
  const auto until = std::chrono::steady_clock::now() + test::kHangGuard;
  while (std::chrono::steady_clock::now() < until &&
         player.wait_for(0s) != std::future_status::ready) {
    page = test::httpGet(port, "/metrics");
    up = seriesValue(page, "pacelens_up{", {stream, "transport=\"http\""});
    fps = seriesValue(page, "pacelens_fps{", {stream, "transport=\"http\"", "track=\"video\""});
    // Past the first window, which counts the sequence header too.
    const auto frames =
        seriesValue(page, "pacelens_arrival_interval_seconds_count{", {stream, "track=\"video\""});
    if (up == 1.0 && fps > 0.0 && frames >= 55.0) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(up, 1.0) << page;
  ASSERT_TRUE(fps) << page;
  EXPECT_NEAR(*fps, 25, 1);
  EXPECT_EQ(seriesValue(page, "pacelens_connects_total{", {stream}), 1.0);
  EXPECT_GT(*seriesValue(page, "pacelens_ttff_seconds{", {stream}), 0);
  EXPECT_EQ(page.find("secret"), std::string::npos);
  auto r = player.get();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

// A --metrics value that is not HOST:PORT is a usage error; a port that cannot be had
// stops the run before it plays.
TEST(AnalysisE2E, MetricsAddressErrors) {
  Listener taken;
  ASSERT_NE(taken.port, 0);
  const std::string busy = "127.0.0.1:" + std::to_string(taken.port);
  struct Case {
    std::string value;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"nohost:1", 2, "--metrics: \"nohost:1\" is not HOST:PORT (e.g. 127.0.0.1:9464)"},
      {"127.0.0.1:70000", 2,
       "--metrics: \"127.0.0.1:70000\" is not HOST:PORT (e.g. 127.0.0.1:9464)"},
      {busy, 1, "metrics: cannot listen on " + busy + ": Address already in use"},
  };
  for (const Case& c : cases) {
    auto r = run({"--metrics", c.value, "http://127.0.0.1:1/x.flv"});
    EXPECT_EQ(r.exitCode, c.status) << c.value;
    const std::vector<std::string> errors = errorLines(r.err);
    ASSERT_FALSE(errors.empty()) << r.err;
    EXPECT_EQ(errors.front(), c.error);
    if (c.status == 1) {
      EXPECT_EQ(errors.size(), 1u) << r.err;  // nothing was played
    }
  }
}

}  // namespace
}  // namespace pacelens
