// --compare as the entry runs it: the run, its outputs (the text lines, --json,
// --summary, --metrics, --fail-on) and its end at SIGINT or SIGTERM.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tools/pacelens/analysis/fail_on.h"
#include "tools/pacelens/metrics/metrics.h"
#include "tools/pacelens/play/play_session.h"

namespace pacelens::compare {

struct CompareMainArgs {
  std::vector<std::string> urls;  // the reference first, at least two
  PlaySettings play;
  std::optional<std::chrono::milliseconds> duration;
  std::chrono::milliseconds interval{10000};
  bool json = false;
  bool summary = false;
  std::vector<analysis::Check> failOn;
  metrics::Exporter* metrics = nullptr;  // --metrics, serving already; none when unset
  std::string version;                   // for the JSON start lines
};

// Plays and compares until the end (see CompareRun). The exit status: the reference's
// (1 could not start, 3 broke off), else the first other play's that is not 0; else 4
// when a check failed on a play or a comparison; else 0, at SIGINT and SIGTERM too.
int CompareMain(const CompareMainArgs& args);

}  // namespace pacelens::compare
