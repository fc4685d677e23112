// pacelens --load N URL: N players of URL at once on the fiber loops, started at a paced
// rate, each played once; a line (and a --json "load" event) every interval, and at the
// end the summary and the --fail-on verdict.
//
//   LoadArgs args; args.url = "rtmp://edge/live/s%d"; args.players = 1000;
//   int status = LoadMain(args);   // until --duration, SIGINT or SIGTERM
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/pacelens/analysis/fail_on.h"
#include "tools/pacelens/metrics/metrics.h"
#include "tools/pacelens/play/play_session.h"

namespace pacelens::load {

// The most players one process takes.
inline constexpr int64_t kMaxPlayers = 10000;

struct LoadArgs {
  std::string url;  // "%d" becomes each player's index
  int64_t players = 1;
  double ramp = 50;                                   // starts a second
  std::optional<std::chrono::milliseconds> duration;  // from the first start; none: until a signal
  std::chrono::milliseconds interval{5000};
  PlayOptions play;  // the opening and silence limit (--timeout)
  analysis::Settings analysis;
  bool json = false;
  bool summary = false;
  std::vector<analysis::Check> failOn;   // the load checks only
  metrics::Exporter* metrics = nullptr;  // --metrics, started by the caller; null for none
  int out = 1;                           // where the JSON lines go
};

// Runs the load: 0 when it ran to --duration, a signal or the end of every player with at
// least one played; 1 when none played or it could not start (a bad URL, the file
// descriptor limit); 2 for more than kMaxPlayers or a --fail-on check a load
// does not measure; 4 when a --fail-on check failed.
int LoadMain(const LoadArgs& args);

}  // namespace pacelens::load
