// What pacelens --publish reports, through the binary and the bundled relay: the JSON
// lines of every play and of the publisher, the text line per play, the summary tables,
// the metrics while it runs and the exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/flv_rewrite_relay.h"
#include "tests/support/peer_process.h"
#include "tests/support/probe_lines.h"
#include "tests/support/subprocess.h"
#include "tests/support/tcp_relay.h"
#include "tests/support/timing.h"
#include "tools/pacelens-source/relay.h"

namespace pacelens {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

std::vector<std::string> playUrls(const source::Relay& relay) {
  return {relay.rtmpUrl(), relay.httpUrl(), relay.wsUrl(), relay.kmpUrl()};
}

std::vector<std::string> publishArgs(const std::string& publish, std::vector<std::string> options,
                                     const std::vector<std::string>& plays) {
  std::vector<std::string> argv{testing::pacelensBinary(), "--publish", publish};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), plays.begin(), plays.end());
  return argv;
}

// Every transport of the relay at once: each play's lines name it, start first and
// summary last; every marked frame has its counter and age; the summaries show no frame
// lost and a loopback delay far below a second; the metrics have each play's ages and the
// publisher's series while it runs; a text line per play; the publisher's own start and
// summary.
TEST(ProbeOutput, EveryPlayOfTheRelay) {
  auto [relay, err] = source::Relay::Start({.ports = {0, 0, 0, 0}});
  ASSERT_FALSE(err) << err.text();
  const std::vector<std::string> urls = playUrls(*relay);
  std::string page;
  const testing::RunResult r = test::RunProbeUntil(
      publishArgs(relay->rtmpUrl(),
                  {"--interval", "1", "--json", "--summary", "--fail-on", "lost>0,e2e>1000"}, urls),
      urls, 10, &page);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The publisher's series beside the plays': one attempt, up, no failure.
  EXPECT_EQ(test::SeriesValue(page, "pacelens_publish_up", relay->rtmpUrl()), "1") << page;
  EXPECT_EQ(test::SeriesValue(page, "pacelens_publish_connects_total", relay->rtmpUrl()), "1");
  EXPECT_EQ(test::SeriesValue(page, "pacelens_publish_failures_total", relay->rtmpUrl()), "");

  const test::ProbeLines lines = test::ParseProbeLines(r.out);
  ASSERT_EQ(lines.publisher.size(), 2u) << r.out.substr(0, 2000);
  EXPECT_EQ(lines.all.front(), lines.publisher[0]);
  EXPECT_EQ(lines.all.back(), lines.publisher[1]);
  for (const json& p : lines.publisher) {
    EXPECT_EQ(p["stream"], relay->rtmpUrl());
    EXPECT_EQ(p["role"], "publish");
  }
  EXPECT_EQ(lines.publisher[0]["event"], "start");
  EXPECT_EQ(lines.publisher[0]["transport"], "rtmp");
  const json& sent = lines.publisher[1];
  EXPECT_EQ(sent["event"], "summary");
  EXPECT_EQ(sent["end"], "limit_reached");
  EXPECT_EQ(sent["exit_status"], 0);
  EXPECT_GT(sent["video_frames"].get<int>(), 10);
  EXPECT_GT(sent["tags"].get<int>(), sent["video_frames"].get<int>());

  ASSERT_EQ(lines.byStream.size(), urls.size());
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    const std::vector<json>& mine = lines.byStream.at(url);
    ASSERT_GE(mine.size(), 2u);
    EXPECT_EQ(mine.front()["event"], "start");
    EXPECT_EQ(mine.front()["role"], "play");
    EXPECT_EQ(test::EventsOf(mine, "summary").size(), 1u);
    const json& s = mine.back();
    ASSERT_EQ(s["event"], "summary");
    EXPECT_EQ(s["role"], "play");
    EXPECT_EQ(s["exit_status"], 0);
    int64_t marked = 0;
    for (const json& p : test::EventsOf(mine, "packet")) {
      if (!p.contains("seq")) continue;
      ++marked;
      EXPECT_EQ(p["type"], "video");
      EXPECT_TRUE(p["e2e_ms"].is_number()) << p;
    }
    const json& e = s["e2e"];
    ASSERT_TRUE(e.is_object()) << s;
    EXPECT_EQ(e["frames"], marked);
    EXPECT_GE(marked, 10);
    test::ExpectCleanProbePlay(lines, url);  // none lost, well under a second
    EXPECT_EQ(e["duplicated"], 0);
    EXPECT_EQ(e["reordered"], 0);
    EXPECT_EQ(e["dts_offset_ms"], 0);  // the relay passes the timestamps through
    for (const char* k : {"min", "p50", "p95", "p99", "max", "mean"}) {
      EXPECT_GT(e["latency_ms"][k].get<double>(), 0) << k;
    }

    EXPECT_TRUE(std::regex_search(r.err, test::CleanE2eLine(url))) << r.err;
    EXPECT_NE(r.err.find("summary of " + url + ": limit reached, exit status 0"),
              std::string::npos);
  }
  EXPECT_EQ(r.err.find("fail-on"), std::string::npos) << r.err;
  // The run's end is the plays' limit, not their error.
  EXPECT_EQ(r.err.find("play interrupted"), std::string::npos) << r.err;
}

// The exit statuses: a check violated by a play (4, each play's line), publishing that
// cannot start (1, every play could not start either), publishing that breaks off (3).
TEST(ProbeOutput, ExitStatuses) {
  auto [relay, err] = source::Relay::Start({.ports = {0, 0, 0, 0}});
  ASSERT_FALSE(err) << err.text();
  const std::vector<std::string> urls = {relay->httpUrl(), relay->wsUrl()};
  {
    SCOPED_TRACE("fail-on");
    // No frame is younger than a microsecond when it arrives.
    const auto r = test::RunProbeUntil(
        publishArgs(relay->rtmpUrl(), {"--json", "--fail-on", "e2e>0.001"}, urls), urls, 1);
    EXPECT_EQ(r.exitCode, 4) << r.err;
    for (const std::string& url : urls) {
      EXPECT_NE(r.err.find("fail-on e2e>0.001: " + url + ": p95 "), std::string::npos) << r.err;
    }
    for (const json& s : test::EventsOf(test::ParseProbeLines(r.out).all, "summary"))
      EXPECT_EQ(s["exit_status"], 4);
  }
  {
    SCOPED_TRACE("breaks off");
    testing::RunningProgram tool(publishArgs(relay->rtmpUrl(), {"--json"}, urls));
    const auto until = std::chrono::steady_clock::now() + test::kHangGuard;
    while (relay->players("live/stream") < urls.size() &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_EQ(relay->players("live/stream"), urls.size());
    relay.reset();  // the server goes away under the publisher
    const auto r = tool.finish(test::kHangGuard);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    const test::ProbeLines lines = test::ParseProbeLines(r.out);
    ASSERT_EQ(lines.publisher.size(), 2u) << r.out;
    EXPECT_EQ(lines.publisher[1]["end"], "broke_off");
  }
  {
    SCOPED_TRACE("cannot start");
    const uint16_t nothing = test::freePort();
    const std::string publish = "rtmp://127.0.0.1:" + std::to_string(nothing) + "/live/stream";
    const auto r = testing::runProgram(publishArgs(publish, {"--json"}, urls), test::kHangGuard);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const test::ProbeLines lines = test::ParseProbeLines(r.out);
    ASSERT_EQ(lines.publisher.size(), 2u) << r.out;
    EXPECT_EQ(lines.publisher[1]["end"], "could_not_start");
    for (const std::string& url : urls) {
      const json& s = lines.byStream.at(url).back();
      EXPECT_EQ(s["end"], "could_not_start");
      EXPECT_EQ(s["exit_status"], 1);
    }
  }
}

// Through a TCP relay that delays the server's bytes by kDelay: no frame on that path can
// be younger than the delay, so its ages rise by it. From above, that path's p50 stays
// within the delay plus kSlack (what a busy machine may add) of the direct play's, measured
// in the same run from the same server: a delay counted many times over would not.
TEST(ProbeOutput, ADelayedPathShowsItsDelay) {
  constexpr double kDelayMs = 1000;
  auto [relay, err] = source::Relay::Start({.ports = {0, 0, 0, 0}});
  ASSERT_FALSE(err) << err.text();
  test::TcpRelay delayed(relay->ports().http, milliseconds(int64_t(kDelayMs)));
  ASSERT_NE(delayed.port(), 0);
  const std::string delayedUrl =
      "http://127.0.0.1:" + std::to_string(delayed.port()) + "/live/stream.flv";
  const auto r =
      test::RunProbeUntil(publishArgs(relay->rtmpUrl(), {"--json"}, {relay->httpUrl(), delayedUrl}),
                          {relay->httpUrl(), delayedUrl}, 10);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const test::ProbeLines lines = test::ParseProbeLines(r.out);
  const json& direct = lines.summaryOf(relay->httpUrl())["e2e"];
  const json& slow = lines.summaryOf(delayedUrl)["e2e"];
  ASSERT_TRUE(direct.is_object() && slow.is_object()) << r.out.substr(0, 2000);
  EXPECT_EQ(direct["lost"], 0);
  EXPECT_EQ(slow["lost"], 0);
  const double directP50 = direct["latency_ms"]["p50"];
  const double slowP50 = slow["latency_ms"]["p50"];
  // The clock's own slewing (500 ppm at most) and the percentiles' 0.5% are all that
  // may take from the arranged delay.
  EXPECT_GE(slow["latency_ms"]["min"].get<double>(), kDelayMs * 0.999) << slow;
  EXPECT_GE(slowP50, kDelayMs * 0.995) << slow;
  const double slackMs = std::chrono::duration<double, std::milli>(test::kSlack).count();
  std::printf("direct p50 %.3f ms, delayed by %.0f ms: p50 %.3f ms (rise %.3f ms), min %.3f ms\n",
              directP50, kDelayMs, slowP50, slowP50 - directP50,
              slow["latency_ms"]["min"].get<double>());
  EXPECT_LE(slowP50 - directP50, kDelayMs + slackMs) << "direct " << direct << "\ndelayed " << slow;
  EXPECT_LT(directP50, 1000);
}

// Through an HTTP-FLV edge that drops every 5th inter frame and adds 5 s to every
// timestamp: the play counts exactly the frames dropped between the first and last
// frame it received as lost, and the rewrite once, as 5000 ms; the play straight from
// the relay, in the same run, sees neither.
TEST(ProbeOutput, AnEdgeThatDropsAndRetimes) {
  auto [relay, err] = source::Relay::Start({.ports = {0, 0, 0, 0}});
  ASSERT_FALSE(err) << err.text();
  test::FlvRewriteRelay edge(relay->httpUrl(), {.dropEvery = 5, .shiftMs = 5000});
  const auto r =
      test::RunProbeUntil(publishArgs(relay->rtmpUrl(), {"--json"}, {relay->httpUrl(), edge.url()}),
                          {relay->httpUrl(), edge.url()}, 40);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const test::ProbeLines lines = test::ParseProbeLines(r.out);

  std::vector<uint64_t> seen;
  for (const json& p : test::EventsOf(lines.byStream.at(edge.url()), "packet")) {
    if (p.contains("seq")) seen.push_back(p["seq"]);
  }
  ASSERT_GT(seen.size(), 20u);
  const uint64_t first = seen.front(), last = seen.back();
  std::vector<uint64_t> dropped;
  for (uint64_t seq : edge.dropped()) {
    if (seq > first && seq < last) dropped.push_back(seq);
  }
  ASSERT_GE(dropped.size(), 5u);
  // What the edge passed on arrived in order, and nothing else is missing.
  std::vector<uint64_t> all = seen;
  all.insert(all.end(), dropped.begin(), dropped.end());
  std::sort(all.begin(), all.end());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(all.size(), last - first + 1);
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());

  const json& e = lines.summaryOf(edge.url())["e2e"];
  std::printf("edge: %zu frames seen, %zu dropped between them, lost %s, dts_offset_ms %s\n",
              seen.size(), dropped.size(), e["lost"].dump().c_str(),
              e["dts_offset_ms"].dump().c_str());
  EXPECT_EQ(e["lost"], dropped.size()) << e;
  EXPECT_EQ(e["frames"], seen.size());
  EXPECT_EQ(e["dts_offset_ms"], 5000);
  const std::vector<json> offsets = test::EventsOf(lines.byStream.at(edge.url()), "dts_offset");
  ASSERT_EQ(offsets.size(), 1u);
  EXPECT_EQ(offsets[0]["offset_ms"], 5000);
  EXPECT_EQ(offsets[0]["seq"], first);

  const json& control = lines.summaryOf(relay->httpUrl())["e2e"];
  EXPECT_EQ(control["lost"], 0);
  EXPECT_EQ(control["dts_offset_ms"], 0);
}

}  // namespace
}  // namespace pacelens
