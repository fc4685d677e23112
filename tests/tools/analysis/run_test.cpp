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

// The end of a play as the session gives it to its sinks.
PlayResult ended(EndReason reason, const analysis::Analysis& a, AnalysisRun::Clock::time_point at,
                 int exitStatus) {
  PlayResult r;
  r.end.reason = reason;
  r.summary = a.summary();
  r.endedAt = at;
  r.exitStatus = exitStatus;
  return r;
}

// The run is the analysis's sink: times relative to the start of the run, the summary
// with the exit status it is given, and the --summary lines.
TEST_F(AnalysisRunTest, JsonAndSummaryLines) {
  AnalysisOptions o;
  o.json = true;
  o.summary = true;
  const auto t0 = AnalysisRun::Clock::now();
  AnalysisRun run(o, t0, "rtmp://u:p@h/live/s?k=v", "rtmp", fds_[1]);
  analysis::Analysis a(o.settings, &run);
  a.phase("play_start", 2.5);
  a.packet(packet(9, 0, analysis::test::avcHeader()), 3);
  a.packet(packet(9, 0, analysis::test::avcFrame(true)), 20);
  a.finish(30, false);
  run.finish(ended(EndReason::kEndedByServer, a, t0 + 30ms, 4));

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
}

// A play that could not start keeps its status; one that ended well fails on a check.
TEST(PlayExitStatus, TheEndComesFirstThenTheChecks) {
  std::vector<analysis::Check> stall;
  ASSERT_FALSE(analysis::ParseFailOn("stall", stall));
  analysis::Analysis a;
  a.packet(packet(8, 0, analysis::test::mp3Frame()), 0);
  a.finish(5000, true);
  const auto t0 = AnalysisRun::Clock::now();
  struct Case {
    EndReason reason;
    std::vector<analysis::Check> checks;
    int status;
    size_t failed;
  } cases[] = {
      {EndReason::kCouldNotStart, stall, 1, 1}, {EndReason::kBrokeOff, stall, 3, 1},
      {EndReason::kLimitReached, stall, 4, 1},  {EndReason::kEndedByServer, stall, 4, 1},
      {EndReason::kLimitReached, {}, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> failed;
    EXPECT_EQ(PlayExitStatus(ended(c.reason, a, t0, 0), c.checks, failed), c.status);
    ASSERT_EQ(failed.size(), c.failed);
    if (c.failed) {
      EXPECT_EQ(failed[0], "fail-on stall: 1 stall, longest 5000 ms");
    }
  }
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
    analysis::Analysis a(o.settings, &run);
    a.packet(packet(9, 0, analysis::test::avcHeader()), 900);
    a.packet(packet(9, 0, analysis::test::avcFrame(true)), 1000);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (page.is_null() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
      page = testing::PageData(o.report);
    }
    ASSERT_TRUE(page.is_object());
    a.finish(6000, true);
    run.finish(ended(EndReason::kLimitReached, a, t0 + 6s, 0));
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
    analysis::Analysis a;
    run.finish(ended(EndReason::kLimitReached, a, t0 + 6s, 0));
  }
  std::filesystem::remove_all(dir);
  const std::vector<std::string> errors = errorsNow();
  ASSERT_EQ(errors.size(), 2u);
  for (const std::string& e : errors) {
    EXPECT_THAT(e, ::testing::StartsWith("[E] report: cannot write ")) << e;
  }
}

}  // namespace
}  // namespace pacelens
