// The analysis of one run as the entry drives it: --json lines on standard output,
// the --summary lines and the --fail-on verdict on standard error, the --report page, the
// --metrics series. Converts the
// player's monotonic times to milliseconds since the start of the run. Made only when
// one of those options asks for it: without them the analysis does not run.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/base/base.h"
#include "tools/pacelens/analysis/analysis.h"
#include "tools/pacelens/analysis/fail_on.h"
#include "tools/pacelens/analysis/json_lines.h"
#include "tools/pacelens/page/page.h"

namespace pacelens {

struct AnalysisOptions {
  bool json = false;
  bool summary = false;
  std::vector<analysis::Check> failOn;
  std::string report;            // --report: the page's file, empty for none
  double reportPeriodMs = 5000;  // --report-every: the page is rewritten this often
  std::string version;           // the tool's version, shown on the page
  analysis::Settings settings;
  analysis::Sink* metrics = nullptr;  // --metrics: the stream's metrics take the events too

  bool active() const {
    return json || summary || !failOn.empty() || !report.empty() || metrics != nullptr;
  }
};

class AnalysisRun {
 public:
  using Clock = std::chrono::steady_clock;

  // start is the start of the run. url is the command-line text (shown sanitised) and
  // scheme its lower-case scheme. out receives the JSON lines (standard output).
  AnalysisRun(const AnalysisOptions& options, Clock::time_point start, std::string_view url,
              std::string_view scheme, int out = 1);
  // Stops the page's rewrites first: they call back into the run.
  ~AnalysisRun();
  AnalysisRun(const AnalysisRun&) = delete;
  AnalysisRun& operator=(const AnalysisRun&) = delete;

  // name as the player names it ("play start" becomes "play_start").
  void phase(std::string_view name, Clock::time_point at);
  void packet(const AVPacket& pkt, Clock::time_point arrival);

  // The end of the run: end is the end reason as a person reads it ("ended by server"),
  // status the exit status it gives. Writes the summary event, the --summary lines and
  // an error line per failed check; returns the exit status: 4 when a check failed and
  // the run itself ended well (0), else status.
  int finish(std::string_view end, int status, bool endedByServer, Clock::time_point at);

  // Writes the JSON lines made so far in one call. packet() leaves them gathered (up to
  // 64 KiB): the entry calls this before the transport waits for more.
  void flush();

  // The transport named in the start event: rtmp, rtmps, http, https, ws, wss or kmp.
  static std::string_view TransportOf(std::string_view scheme);

 private:
  // Hands each event to the JSON lines, the page and the metrics.
  struct Fan : analysis::Sink {
    std::vector<analysis::Sink*> sinks;
    void phase(std::string_view n, double at) override;
    void packet(const analysis::PacketEvent& e) override;
    void rate(const analysis::RateEvent& e) override;
    void stall(const analysis::StallEvent& e) override;
    void anomaly(const analysis::AnomalyEvent& e) override;
  };

  double ms(Clock::time_point t) const;
  analysis::Sink* sink();
  void reportError(const std::optional<std::string>& error);

  AnalysisOptions options_;
  Clock::time_point start_;
  int out_;
  std::string url_;
  std::string_view transport_;
  analysis::JsonLines json_;
  bool pageFailed_ = false;  // on the page writer's thread until finish() stops it
  std::unique_ptr<page::PageWriter> page_;
  Fan fan_;
  analysis::Analysis analysis_;
};

}  // namespace pacelens
