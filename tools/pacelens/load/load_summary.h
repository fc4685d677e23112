// What a load measures over its players, with no I/O and no clock: each player's record
// (kept live by its play, completed from its analysis summary at the end), the figures
// of an interval line, the summary, their JSON and text, and the load's --fail-on checks.
//
//   std::vector<PlayerRecord> records = ...;  // one per player started
//   LiveFigures live = interval.take(records, nowMs);   // every --interval
//   LoadSummary s = Summarize(records, players);         // at the end
//
// Percentiles come from analysis::LatencyHistogram, as the probe's latency does.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pacelens/analysis/analysis.h"
#include "tools/pacelens/analysis/fail_on.h"

namespace pacelens::load {

// In this order the metrics name them (metrics::LoadMetrics::kStates).
enum class PlayerState { kConnecting, kPlaying, kEnded, kFailed };

// One player as far as it got.
struct PlayerRecord {
  PlayerState state = PlayerState::kConnecting;
  bool played = false;           // a coded frame arrived
  std::string reason;            // kFailed: the end's label ("reset", "timeout", ...)
  std::optional<double> ttffMs;  // start to the first video keyframe
  std::optional<double> playStartMs;
  int64_t videoFrames = 0;  // coded video frames so far
  int64_t stalls = 0;
  double stallLongestMs = 0;
  // From the analysis summary, once the play is over.
  std::optional<double> fps;    // the mean video fps
  std::optional<double> lagMs;  // the largest |lag| of any track
  uint64_t bytes = 0;           // audio and video message bytes
};

// The end of a play folded into its record: the state by how it ended (failed, unless
// the server ended it or the load stopped it), and the summary's figures.
void Complete(PlayerRecord& r, const analysis::Summary& s, bool endedByServer,
              std::string_view label, bool stoppedByLoad);

// The interval line's figures.
struct LiveFigures {
  double atMs = 0;      // since the load's start
  int64_t players = 0;  // started so far
  int64_t playing = 0, connecting = 0, ended = 0, failed = 0;
  std::optional<double> ttffP50, ttffP95;  // over the players with a first keyframe
  int64_t stalled = 0;                     // players that stalled so far
  std::optional<double> fpsMin;            // the lowest video fps over the interval, of the players
                                           // that had video (a keyframe) all through it
};

// Turns the records into an interval's figures; keeps what it needs of the last one
// (each player's frame count and whether it had video) to rate the next.
class Intervals {
 public:
  LiveFigures take(const std::vector<PlayerRecord>& records, double nowMs);

 private:
  struct Last {
    bool video = false;  // playing, with a first keyframe
    int64_t videoFrames = 0;
  };
  std::vector<Last> last_;
  double lastMs_ = 0;
};

// "load players=N playing=P connecting=C ended=E failed=F ttff_p50=… ttff_p95=…
// stalled=S fps_min=…", times in milliseconds, "-" for what is not measured yet.
std::string LiveLine(const LiveFigures& f);
// The same as the --json "load" event (no line feed).
std::string LiveJson(const LiveFigures& f);

struct Quantiles {
  double p50 = 0, p90 = 0, p95 = 0, p99 = 0, max = 0;
};

struct LoadSummary {
  int64_t total = 0;   // players asked for
  int64_t played = 0;  // players that got a coded frame
  int64_t ended = 0;   // by the server
  int64_t failed = 0;
  std::map<std::string, int64_t> failures;  // by the end's label
  std::optional<Quantiles> ttffMs, playStartMs;
  int64_t playersWithStall = 0, stallsTotal = 0;
  double stallLongestMs = 0;
  double stallRatio = 0;  // playersWithStall / total
  std::optional<double> fpsMin, fpsP50;
  std::optional<double> lagP50, lagP99, lagMax;
  uint64_t bytes = 0;
};

// total: the players asked for (the ones never started count as neither played nor
// failed).
LoadSummary Summarize(const std::vector<PlayerRecord>& records, int64_t total);

// The first --json line: {"event":"start","version":1,"url":...,"transport":...,
// "players":N}; url as it may be shown.
std::string StartJson(std::string_view url, std::string_view transport, int64_t players);

// The end of a load as the summary event names it ("limit_reached": --duration,
// "stopped": SIGINT or SIGTERM, "players_ended": every player ended), and as a person
// reads it.
std::string_view EndText(std::string_view end);

// The summary event: {"event":"summary","end":...,"exit_status":N,"duration_ms":...,
// "players":{...}} (no line feed).
std::string SummaryJson(const LoadSummary& s, std::string_view end, int exitStatus,
                        double durationMs);
// The summary as a table for --summary.
std::vector<std::string> SummaryLines(const LoadSummary& s, std::string_view end, int exitStatus,
                                      double durationMs);

// One text per violated check, as analysis::FailedChecks words them. The load checks
// only: the caller refuses the others.
std::vector<std::string> FailedChecks(const std::vector<analysis::Check>& checks,
                                      const LoadSummary& s);

}  // namespace pacelens::load
