// pacelens --compare through the binary, against the bundled source in the test: an
// edge that drops every Nth inter frame and shifts the timestamps, a reference that
// ends before the other, and the usage errors.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/flv_rewrite_relay.h"
#include "tests/support/peer_process.h"
#include "tests/support/subprocess.h"
#include "tests/support/timing.h"
#include "tools/pacelens-source/source.h"

namespace pacelens {
namespace {

using nlohmann::json;

std::unique_ptr<source::Source> startSource(double seconds, bool probeMark = false) {
  source::SourceOptions options;
  options.stream = source::Stream::Generated(seconds, {}, probeMark);
  options.ports = {0, 0, 0, 0};
  auto [src, err] = source::Source::Start(std::move(options));
  EXPECT_FALSE(err) << err.text();
  return std::move(src);
}

std::vector<std::string> compareArgs(std::vector<std::string> options,
                                     const std::vector<std::string>& urls) {
  std::vector<std::string> argv{testing::pacelensBinary(), "--compare"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), urls.begin(), urls.end());
  return argv;
}

// The JSON lines, each parsed back, by the stream they name.
std::map<std::string, std::vector<json>> byStream(const std::string& out) {
  std::map<std::string, std::vector<json>> lines;
  std::istringstream in(out);
  std::string text;
  while (std::getline(in, text)) {
    EXPECT_TRUE(json::accept(text)) << text;
    const json j = json::parse(text, nullptr, false);
    EXPECT_TRUE(j.contains("stream")) << text;
    lines[j.value("stream", "")].push_back(j);
  }
  return lines;
}

// The value of a series on a metrics page, -1 when it is not there.
double seriesValue(const std::string& page, const std::string& series) {
  const size_t at = page.find(series + " ");
  return at == std::string::npos ? -1 : std::stod(page.substr(at + series.size() + 1));
}

// What follows `prefix` on each line of the log that has it.
std::vector<std::string> tails(const std::string& log, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find(prefix);
    if (at != std::string::npos) out.push_back(line.substr(at + prefix.size()));
  }
  return out;
}

std::vector<json> events(const std::vector<json>& lines, const std::string& name) {
  std::vector<json> out;
  for (const json& j : lines) {
    if (j["event"] == name) out.push_back(j);
  }
  return out;
}

// An edge that drops every 5th inter frame and adds 5 s to every timestamp, against the
// source it plays: exactly the dropped frames are missing, each by its dts, nothing is
// extra, the offset is the shift. The reference ends with the stream, the edge with it;
// --fail-on missing>0 turns the run's 0 into 4. The metrics show the comparison while it
// runs. With the probe mark each copy's send time differs, so the frames match by their
// counter, not by their payload.
class EdgeThatDropsAndShifts : public ::testing::TestWithParam<bool> {};

TEST_P(EdgeThatDropsAndShifts, MissesExactlyTheDropsAtTheShift) {
  const bool marked = GetParam();
  constexpr uint32_t kShift = 5000;
  auto src = startSource(5, marked);
  ASSERT_TRUE(src);
  test::FlvRewriteRelay edge(src->httpUrl(), {.dropEvery = 5, .shiftMs = kShift});
  const uint16_t metricsPort = test::freePort();
  testing::RunningProgram tool(
      compareArgs({"--json", "--summary", "--interval", "1", "--fail-on", "missing>0", "--metrics",
                   "127.0.0.1:" + std::to_string(metricsPort)},
                  {src->rtmpUrl(), edge.url()}));
  ASSERT_TRUE(tool.started());
  const std::string series =
      "{reference=\"" + src->rtmpUrl() + "\",stream=\"" + edge.url() + "\",transport=\"http\"}";
  EXPECT_TRUE(test::waitForHttp(
      metricsPort, "/metrics",
      [&](const std::string& page) {
        return seriesValue(page, "pacelens_compare_missing_frames_total" + series) > 0 &&
               seriesValue(page, "pacelens_compare_delay_seconds_count" + series) > 0;
      },
      test::kHangGuard))
      << "no comparison on the metrics page while it runs";
  const testing::RunResult r = tool.finish(test::kHangGuard);
  EXPECT_EQ(r.exitCode, 4) << r.err;

  auto lines = byStream(r.out);
  const std::vector<json>& ref = lines[src->rtmpUrl()];
  const std::vector<json>& e = lines[edge.url()];
  ASSERT_FALSE(ref.empty());
  ASSERT_FALSE(e.empty());
  // Each play as a single play has it, start first and summary last.
  for (const auto* l : {&ref, &e}) {
    EXPECT_EQ(l->front()["event"], "start");
    EXPECT_EQ(l->back()["event"], "summary");
    EXPECT_EQ(l->back()["exit_status"], 4);
  }
  EXPECT_EQ(ref.back()["end"], "ended_by_server");
  EXPECT_FALSE(ref.back().contains("compare"));
  const json& c = e.back()["compare"];
  ASSERT_TRUE(c.is_object()) << e.back();
  EXPECT_EQ(c["reference"], src->rtmpUrl());

  // The drops the comparison can know of: those before the edge's last video frame.
  uint32_t lastVideo = 0;
  for (const json& p : events(e, "packet")) {
    if (p["type"] == "video") lastVideo = p["dts"].get<uint32_t>() - kShift;
  }
  std::vector<uint32_t> dropped = edge.droppedDts();
  std::erase_if(dropped, [&](uint32_t dts) { return dts > lastVideo; });
  ASSERT_GE(dropped.size(), 10u);
  std::vector<uint32_t> missing;
  for (const json& m : events(e, "only_in_reference")) {
    EXPECT_EQ(m["reference"], src->rtmpUrl());
    EXPECT_EQ(m["type"], "video");
    missing.push_back(m["dts"]);
  }
  EXPECT_EQ(missing, dropped);
  EXPECT_EQ(c["only_in_reference"], dropped.size());
  EXPECT_EQ(c["only_in_this"], 0);
  EXPECT_EQ(c["dts_offset_ms"], kShift);
  ASSERT_EQ(c["dts_offset_changes"].size(), 1u);
  EXPECT_EQ(c["dts_offset_changes"][0]["offset_ms"], kShift);
  EXPECT_GT(c["matched"].get<int>(), 200);  // 5 s of 25 + 43 frames a second, less the join
  EXPECT_TRUE(c["delay_ms"].is_object());
  ASSERT_EQ(events(e, "compare_offset").size(), 1u);
  EXPECT_FALSE(events(e, "compare").empty());

  // The text: a line per interval, the table, the check.
  const std::string head = edge.url() + " vs " + src->rtmpUrl();
  const std::vector<std::string> intervals = tails(r.err, head + " delay ");
  ASSERT_FALSE(intervals.empty()) << r.err;
  const std::regex line(
      R"(p50=-?[0-9]+\.[0-9]ms p95=-?[0-9]+\.[0-9]ms offset=5000ms missing=[0-9]+ extra=0)");
  EXPECT_TRUE(std::regex_search(intervals.back(), line)) << intervals.back();
  EXPECT_NE(r.err.find(head + " missing video dts=" + std::to_string(dropped.front())),
            std::string::npos);
  EXPECT_NE(r.err.find("compare " + head), std::string::npos);
  EXPECT_NE(r.err.find("fail-on missing>0: " + edge.url() + ": " + std::to_string(dropped.size()) +
                       " frames missing"),
            std::string::npos)
      << r.err;
}

INSTANTIATE_TEST_SUITE_P(CompareE2e, EdgeThatDropsAndShifts, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Marked" : "Unmarked"; });

// A reference that ends (the source's 3 s) while the other goes on (an endless source
// that generates the same frames): the run ends soon after with status 0 and every
// summary complete; nothing missing where both played.
TEST(CompareE2e, AReferenceThatEnds) {
  auto endless = startSource(0);
  auto ending = startSource(3);
  ASSERT_TRUE(endless && ending);
  const testing::RunResult r = testing::runProgram(
      compareArgs({"--json", "--summary"}, {ending->httpUrl(), endless->wsUrl()}),
      test::kHangGuard);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto lines = byStream(r.out);
  const std::vector<json>& ref = lines[ending->httpUrl()];
  const std::vector<json>& other = lines[endless->wsUrl()];
  ASSERT_FALSE(ref.empty());
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(ref.back()["event"], "summary");
  EXPECT_EQ(ref.back()["end"], "ended_by_server");
  EXPECT_EQ(other.back()["event"], "summary");
  EXPECT_EQ(other.back()["end"], "limit_reached");  // the run ended it
  const json& c = other.back()["compare"];
  ASSERT_TRUE(c.is_object());
  for (const char* key : {"matched", "only_in_reference", "only_in_this", "dts_offset_ms",
                          "dts_offset_changes", "delay_ms"}) {
    EXPECT_TRUE(c.contains(key)) << key;
  }
  EXPECT_GT(c["matched"].get<int>(), 100);
  EXPECT_EQ(c["only_in_reference"], 0);
  EXPECT_EQ(c["only_in_this"], 0);
  EXPECT_EQ(c["dts_offset_ms"], 0);
  EXPECT_NE(r.err.find("play " + ending->httpUrl() + ": ended by server"), std::string::npos);
  EXPECT_NE(r.err.find("  matched"), std::string::npos);
}

// SIGTERM (as SIGINT) ends the run as its duration would: status 0, every summary.
TEST(CompareE2e, EndsAtSigterm) {
  auto src = startSource(0);
  ASSERT_TRUE(src);
  testing::RunningProgram tool(
      compareArgs({"--json", "--interval", "1"}, {src->rtmpUrl(), src->kmpUrl()}));
  ASSERT_TRUE(tool.started());
  ASSERT_TRUE(
      tool.waitForErr(src->kmpUrl() + " vs " + src->rtmpUrl() + " delay p50=", test::kHangGuard));
  ::kill(tool.pid(), SIGTERM);
  const testing::RunResult r = tool.finish(test::kHangGuard);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("compare: terminated, stopping"), std::string::npos) << r.err;
  auto lines = byStream(r.out);
  for (const std::string& url : {src->rtmpUrl(), src->kmpUrl()}) {
    ASSERT_FALSE(lines[url].empty()) << url;
    EXPECT_EQ(lines[url].back()["event"], "summary");
    EXPECT_EQ(lines[url].back()["end"], "limit_reached");
  }
  EXPECT_GT(lines[src->kmpUrl()].back()["compare"]["matched"].get<int>(), 0);
}

TEST(CompareE2e, UsageErrors) {
  const std::string a = "rtmp://127.0.0.1:1/live/a", b = "http://127.0.0.1:1/live/b.flv";
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--compare", a}, "--compare: at least two URLs, the reference first"},
      {{"--compare", "--count", "5", a, b}, "--count does not apply to --compare"},
      {{"--compare", "--watch", a, b}, "--watch does not apply to --compare"},
      {{"--compare", "--fail-on", "delay>x", a, b}, "bad number in check \"delay>x\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{testing::pacelensBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const testing::RunResult r = testing::runProgram(argv, test::kHangGuard);
    EXPECT_EQ(r.exitCode, 2) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace pacelens
