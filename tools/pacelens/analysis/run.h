// The analysis's outputs of a single play, as one sink of its PlaySession: the --json
// lines on standard output, the --report page, and at the end the --summary lines on
// standard error. Converts the play's monotonic times to milliseconds since the start
// of the run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pacelens/analysis/analysis.h"
#include "tools/pacelens/analysis/fail_on.h"
#include "tools/pacelens/analysis/json_lines.h"
#include "tools/pacelens/page/page.h"
#include "tools/pacelens/play/play_session.h"
#include "utils/fiber.h"

namespace pacelens {

struct AnalysisOptions {
  bool json = false;
  bool summary = false;
  std::vector<analysis::Check> failOn;
  std::string report;            // --report: the page's file, empty for none
  double reportPeriodMs = 5000;  // --report-every: the page is rewritten this often
  std::string version;           // the tool's version, shown on the page
  analysis::Settings settings;
  // One play of many (pacelens --publish): every JSON line names the stream, start and
  // summary say "role":"play", and the --summary table is headed by the URL.
  bool named = false;

  // True when an option asks for the analysis (--metrics does too).
  bool active() const { return json || summary || !failOn.empty() || !report.empty(); }
};

// Where JSON lines go (standard output): each call's lines in whole writes, one caller
// at a time, so the lines of several plays never interleave.
class JsonOut {
 public:
  explicit JsonOut(int fd = 1) : fd_(fd) {}
  void write(std::string_view lines);

 private:
  int fd_;
  fiber::Mutex mu_;
};

class AnalysisRun : public PlaySink {
 public:
  using Clock = std::chrono::steady_clock;

  // start is the start of the run. url is the command-line text (shown sanitised) and
  // transport the name of its transport ("rtmps"; PlayTarget::transportName). out
  // receives the JSON lines (standard output), shared by the plays of a run.
  AnalysisRun(const AnalysisOptions& options, Clock::time_point start, std::string_view url,
              std::string_view transport, JsonOut& out);
  AnalysisRun(const AnalysisOptions& options, Clock::time_point start, std::string_view url,
              std::string_view transport, int out = 1);
  // Stops the page's rewrites first: they call back into the run.
  ~AnalysisRun() override;
  AnalysisRun(const AnalysisRun&) = delete;
  AnalysisRun& operator=(const AnalysisRun&) = delete;

  void phase(std::string_view name, double atMs) override;
  void packet(const analysis::PacketEvent& e) override;
  void rate(const analysis::RateEvent& e) override;
  void stall(const analysis::StallEvent& e) override;
  void anomaly(const analysis::AnomalyEvent& e) override;
  void dtsOffset(const analysis::DtsOffsetEvent& e) override;
  void frame(const MediaFrame& frame, Clock::time_point arrival) override;

  // Writes the JSON lines made so far in one call. The events leave them gathered (up to
  // 64 KiB): the play calls this before the transport waits for more.
  void flush() override;

  // The end of the run, with the exit status the caller gave it: the summary event, the
  // page's last write, the --summary lines.
  void finish(const PlayResult& result) override;

  // One more member of the JSON summary: key, and its value as a JSON text, made when
  // the summary is written (a mode's own figures of the play).
  void addToSummary(std::string key, std::function<std::string()> value);

 private:
  AnalysisRun(const AnalysisOptions& options, Clock::time_point start, std::string_view url,
              std::string_view transport, std::unique_ptr<JsonOut> ownOut, JsonOut* out);
  double ms(Clock::time_point t) const;
  void reportError(const std::optional<std::string>& error);

  AnalysisOptions options_;
  Clock::time_point start_;
  std::string shown_;  // the URL, sanitised
  std::unique_ptr<JsonOut> ownOut_;
  JsonOut* out_;
  analysis::JsonLines json_;
  bool pageFailed_ = false;  // on the page writer's thread until finish() stops it
  std::unique_ptr<page::PageWriter> page_;
  std::vector<analysis::Sink*> outputs_;  // the JSON lines and the page, as asked for
  std::vector<std::pair<std::string, std::function<std::string()>>> moreSummary_;
};

// The exit status of a single play: by how it ended (ExitStatus: 0, 1 or 3), or 4 when
// it ended well (0) and a --fail-on check failed. failed gets a line for each failed
// check, whatever the status.
int PlayExitStatus(const PlayResult& result, const std::vector<analysis::Check>& failOn,
                   std::vector<std::string>& failed);

}  // namespace pacelens
