// The analysis of one run as the entry drives it: --json lines on standard output,
// the --summary lines and the --fail-on verdict on standard error. Converts the
// player's monotonic times to milliseconds since the start of the run. Made only when
// one of those options asks for it: without them the analysis does not run.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/base/base.h"
#include "tools/pacelens/analysis/analysis.h"
#include "tools/pacelens/analysis/fail_on.h"
#include "tools/pacelens/analysis/json_lines.h"

namespace pacelens {

struct AnalysisOptions {
  bool json = false;
  bool summary = false;
  std::vector<analysis::Check> failOn;
  analysis::Settings settings;

  bool active() const { return json || summary || !failOn.empty(); }
};

class AnalysisRun {
 public:
  using Clock = std::chrono::steady_clock;

  // start is the start of the run. url is the command-line text (shown sanitised) and
  // scheme its lower-case scheme. out receives the JSON lines (standard output).
  AnalysisRun(const AnalysisOptions& options, Clock::time_point start, std::string_view url,
              std::string_view scheme, int out = 1);

  // name as the player names it ("play start" becomes "play_start").
  void phase(std::string_view name, Clock::time_point at);
  void packet(const AVPacket& pkt, Clock::time_point arrival);

  // The end of the run: end is the end reason as a person reads it ("ended by server"),
  // status the exit status it gives. Writes the summary event, the --summary lines and
  // an error line per failed check; returns the exit status: 4 when a check failed and
  // the run itself ended well (0), else status.
  int finish(std::string_view end, int status, bool endedByServer, Clock::time_point at);

  // The transport named in the start event: rtmp, rtmps, http, https, ws, wss or kmp.
  static std::string_view TransportOf(std::string_view scheme);

 private:
  double ms(Clock::time_point t) const;
  void flush();

  AnalysisOptions options_;
  Clock::time_point start_;
  int out_;
  analysis::JsonLines json_;
  analysis::Analysis analysis_;
};

}  // namespace pacelens
