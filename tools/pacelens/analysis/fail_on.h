// Health checks over the summary, for monitoring and CI: --fail-on LIST.
//
//   LIST  = CHECK { "," CHECK }
//   CHECK = "stall"            any stall
//         | "anomaly"          any anomaly
//         | "anomaly:" KIND    an anomaly of one kind (dts_backwards, dts_jump, ...)
//         | "ttff>" MS         the first video keyframe later than MS after the start
//         | "lag>" MS          the largest |lag| of any track above MS
//         | "fps<" N           the video track's mean fps below N
//         | "e2e>" MS          probe-marked frames: the 95th percentile of their age above MS
//         | "lost>" N          probe-marked frames: more than N lost
//         | "delay>" MS        --compare: a stream's delay behind the reference, p95, above MS
//         | "missing>" N       --compare: more than N of the reference's frames missing
//         | "failures>" N      --load: more than N players failed
//         | "ttff_p95>" MS     --load: the 95th percentile of the players' ttff above MS
//         | "stall_ratio>" X   --load: the share of players that stalled above X (0 to 1)
//
// Numbers are decimal, fractions allowed. A check that cannot be measured fails: ttff
// with no keyframe, lag with no frame, fps with no whole second of video, e2e and lost
// with no frame that carries the probe mark, delay and missing outside --compare (which
// checks them on its comparisons, see CompareCheck), the --load checks outside a load
// (which measures them over its players, see LoadCheck).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pacelens/analysis/analysis.h"

namespace pacelens::analysis {

struct Check {
  // kDelay and kMissing: --compare only (CompareCheck); kFailures, kTtffP95 and
  // kStallRatio: --load only (LoadCheck).
  enum class Kind {
    kStall,
    kAnomaly,
    kTtff,
    kLag,
    kFps,
    kE2e,
    kLost,
    kDelay,
    kMissing,
    kFailures,
    kTtffP95,
    kStallRatio
  };
  Kind kind = Kind::kStall;
  std::optional<AnomalyKind> anomaly;  // kAnomaly of one kind
  double limit = 0;                    // every kind with a number
  std::string text;                    // as written
};

// The grammar above, for --help.
inline constexpr std::string_view kFailOnGrammar =
    "comma-separated checks: stall | anomaly | anomaly:KIND | ttff>MS | lag>MS | fps<N | "
    "e2e>MS | lost>N | delay>MS | missing>N; with --load: failures>N | ttff_p95>MS | "
    "stall_ratio>X";

// Whether the check is on a comparison (--compare) rather than on a play's summary.
inline bool CompareCheck(const Check& c) {
  return c.kind == Check::Kind::kDelay || c.kind == Check::Kind::kMissing;
}

// Parses LIST into checks. On a bad list returns the error text, e.g.
// `unknown check "foo"`, and leaves out unchanged.
std::optional<std::string> ParseFailOn(std::string_view list, std::vector<Check>& out);

// "12", "12.5": a measured figure in a failed check's text, to a tenth at most.
std::string Figure(double v);

// True for the checks that only a load's players measure.
bool LoadCheck(const Check& check);

// One text per violated check, naming it and its measured value, e.g.
// "fail-on ttff>3000: first keyframe at 4512.3 ms". Empty when all pass.
std::vector<std::string> FailedChecks(const std::vector<Check>& checks, const Summary& s);

}  // namespace pacelens::analysis
