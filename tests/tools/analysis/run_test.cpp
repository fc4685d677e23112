#include "tools/pacelens/analysis/run.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/page_data.h"
#include "tests/tools/analysis/timeline.h"
#include "utils/log/log.h"

namespace pacelens {
namespace {

using analysis::test::packet;
using nlohmann::json;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

class AnalysisRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(fds_, O_NONBLOCK), 0);
    log::setWriter([this](std::string_view line) {  // the page's thread logs too
      const size_t tag = line.find("] ");
      std::lock_guard<std::mutex> lock(errMutex);
      errLines.emplace_back(line.substr(tag - 2, line.rfind("\33[0m") - tag + 2));
    });
  }
  void TearDown() override {
    log::setWriter(nullptr);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::vector<json> outLines() {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    std::vector<json> lines;
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t nl = text.find('\n', pos);
      lines.push_back(json::parse(text.substr(pos, nl - pos)));
      pos = nl + 1;
    }
    return lines;
  }

  std::vector<std::string> errorsNow() {
    std::lock_guard<std::mutex> lock(errMutex);
    return errLines;
  }

  int fds_[2] = {-1, -1};
  std::mutex errMutex;
  std::vector<std::string> errLines;
};

// Times relative to the start of the run; the phase name as the player spells it; the
// verdict of the checks in the summary's exit status and in one error line each.
TEST_F(AnalysisRunTest, JsonSummaryAndVerdict) {
  AnalysisOptions o;
  o.json = true;
  o.summary = true;
  ASSERT_FALSE(analysis::ParseFailOn("stall,ttff>10", o.failOn));
  const auto t0 = AnalysisRun::Clock::now();
  AnalysisRun run(o, t0, "rtmp://u:p@h/live/s?k=v", "rtmp", fds_[1]);
  run.phase("play start", t0 + 2500us);
  run.packet(packet(9, 0, analysis::test::avcHeader()), t0 + 3ms);
  run.packet(packet(9, 0, analysis::test::avcFrame(true)), t0 + 20ms);
  const int status = run.finish("ended by server", 0, true, t0 + 30ms);
  EXPECT_EQ(status, 4);

  const std::vector<json> lines = outLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["url"], "rtmp://h/live/s?k=*");
  EXPECT_EQ(lines[0]["transport"], "rtmp");
  EXPECT_EQ(lines[1], json::parse(R"({"event":"phase","name":"play_start","at_ms":2.5})"));
  EXPECT_EQ(lines[3]["arrival_ms"], 20);
  EXPECT_EQ(lines[4]["event"], "summary");
  EXPECT_EQ(lines[4]["end"], "ended_by_server");
  EXPECT_EQ(lines[4]["exit_status"], 4);
  EXPECT_EQ(lines[4]["duration_ms"], 30);

  ASSERT_FALSE(errLines.empty());
  EXPECT_EQ(errLines.front(), "[I] summary: ended by server, exit status 4, 0.030 s");
  EXPECT_EQ(errLines.back(), "[E] fail-on ttff>10: first keyframe at 20 ms");
}

// A run that could not start keeps its status; a silence before a limit is a stall.
TEST_F(AnalysisRunTest, StatusOfTheRunComesFirst) {
  AnalysisOptions o;
  ASSERT_FALSE(analysis::ParseFailOn("stall", o.failOn));
  const auto t0 = AnalysisRun::Clock::now();
  {
    AnalysisRun run(o, t0, "http://h/x.flv", "http", fds_[1]);
    EXPECT_EQ(run.finish("could not start", 1, false, t0 + 5s), 1);
  }
  {
    AnalysisRun run(o, t0, "http://h/x.flv", "http", fds_[1]);
    run.packet(packet(8, 0, analysis::test::mp3Frame()), t0);
    EXPECT_EQ(run.finish("limit reached", 0, false, t0 + 5s), 4);
  }
  EXPECT_THAT(errLines, ElementsAre("[E] fail-on stall: 1 stall, longest 5000 ms"));
  EXPECT_TRUE(outLines().empty());  // no --json: nothing on standard output
}

// The page (--report) is rewritten on its own every period, while nothing arrives too: a
// run that started 5 s ago and got its last frame 4 s ago has a page that shows the
// silence (above --stall-ms) up to now. A page that cannot be written is said once while
// playing and once more at the end.
TEST_F(AnalysisRunTest, ReportPageIsRewrittenWhileNothingArrives) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("pacelens-run-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  AnalysisOptions o;
  o.report = (dir / "r.html").string();
  o.reportPeriodMs = 20;
  o.settings.stallMs = 3000;
  const auto t0 = AnalysisRun::Clock::now() - 5s;
  nlohmann::json page;
  {
    AnalysisRun run(o, t0, "http://h/x.flv", "http", fds_[1]);
    run.packet(packet(9, 0, analysis::test::avcHeader()), t0 + 900ms);
    run.packet(packet(9, 0, analysis::test::avcFrame(true)), t0 + 1s);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (page.is_null() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
      page = testing::PageData(o.report);
    }
    ASSERT_TRUE(page.is_object());
    EXPECT_EQ(run.finish("limit reached", 0, false, t0 + 6s), 0);
  }
  EXPECT_TRUE(page["summary"].is_null());
  EXPECT_EQ(page["updated_ms"], 1000);
  EXPECT_GE(page["written_ms"].get<double>(), 5000);
  ASSERT_EQ(page["silence"].size(), 1u);
  EXPECT_EQ(page["silence"][0]["at_ms"], 1000);
  EXPECT_NEAR(page["silence"][0]["gap_ms"].get<double>(), page["written_ms"].get<double>() - 1000,
              0.002);
  EXPECT_TRUE(errorsNow().empty());

  o.report = (dir / "no" / "r.html").string();
  {
    AnalysisRun run(o, t0, "http://h/x.flv", "http", fds_[1]);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (errorsNow().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(100ms);  // five more periods, five more failures
    EXPECT_EQ(errorsNow().size(), 1u);
    run.finish("limit reached", 0, false, t0 + 6s);
  }
  std::filesystem::remove_all(dir);
  const std::vector<std::string> errors = errorsNow();
  ASSERT_EQ(errors.size(), 2u);
  for (const std::string& e : errors) {
    EXPECT_THAT(e, ::testing::StartsWith("[E] report: cannot write ")) << e;
  }
}

// The metrics sink gets every event the JSON lines get, in the same order; alone it makes
// the analysis run with nothing on standard output or the log.
TEST_F(AnalysisRunTest, MetricsSinkTakesTheEvents) {
  auto feed = [&](const AnalysisOptions& o) {
    const auto t0 = AnalysisRun::Clock::now();
    AnalysisRun run(o, t0, "rtmp://h/live/s", "rtmp", fds_[1]);
    run.packet(packet(9, 0, analysis::test::avcHeader()), t0);
    for (uint32_t ts = 0; ts <= 1200; ts += 40) {
      // A 1.5 s hole after 400 ms: a stall; 440 comes back as 0: dts_backwards.
      const auto at = t0 + std::chrono::milliseconds(ts > 400 ? ts + 1500 : ts);
      run.packet(packet(9, ts == 440 ? 0 : ts, analysis::test::avcFrame(ts == 0)), at);
    }
    return run.finish("ended by server", 0, true, t0 + 3s);
  };
  analysis::test::Recorder rec;
  AnalysisOptions alone;
  alone.metrics = &rec;
  ASSERT_TRUE(alone.active());
  EXPECT_EQ(feed(alone), 0);
  EXPECT_TRUE(outLines().empty());
  EXPECT_TRUE(errorsNow().empty());

  analysis::test::Recorder withJson;
  AnalysisOptions both;
  both.json = true;
  both.metrics = &withJson;
  feed(both);
  std::vector<std::string> jsonOrder;
  for (const json& line : outLines()) {
    const std::string event = line["event"];
    if (event != "start" && event != "summary") jsonOrder.push_back(event);
  }
  EXPECT_EQ(withJson.order, jsonOrder);
  EXPECT_EQ(withJson.order, rec.order);
  EXPECT_EQ(rec.stalls.size(), 1u);
  EXPECT_EQ(rec.anomalies.size(), 1u);
  EXPECT_FALSE(rec.rates.empty());
}

TEST(AnalysisRun, TransportOfScheme) {
  EXPECT_EQ(AnalysisRun::TransportOf("rtmp"), "rtmp");
  EXPECT_EQ(AnalysisRun::TransportOf("wss"), "wss");
  EXPECT_EQ(AnalysisRun::TransportOf("https"), "https");
  EXPECT_EQ(AnalysisRun::TransportOf("kmp"), "kmp");
}

}  // namespace
}  // namespace pacelens
