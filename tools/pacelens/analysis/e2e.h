// What a play measures from the probe mark (protocol/flv/probe_mark.h) of the frames it
// receives: how old each frame is when it arrives, which frames the server chain lost,
// repeated or reordered, how it rewrote the timestamps, and where the play joined the
// stream. No I/O and no clock: each marked frame comes with its arrival on the wall
// clock (CLOCK_REALTIME, as the send time in the mark).
//
//   E2e e2e;
//   E2eFrame f = e2e.frame(*frame.mark, frame.dts, arrivalUs);  // f.e2eMs, f.dtsOffsetChanged
//   E2eSummary s = e2e.summary();
//
// The publisher's timestamps are not in the mark: it is taken to stamp frame n with
// dts n * 40 ms (25 fps, the first frame at 0), as the probe's generator does. The
// server's rewrite is the play dts minus that, the shorter way round the 32-bit wrap.
//
// The join: the counter of the first frame received, and how many frames the publisher
// had sent after it when it arrived, floor(e2e / 40 ms): 0 for a server that forwards
// live frames, about a GOP for one that starts a player with its cached GOP.
//
// Counters: a counter above the highest so far leaves the ones in between lost; one
// that arrives later, within the last kE2eWindow counters, is reordered and no longer
// lost (a late one from before the first counter received is only reordered); one seen
// before is duplicated. A counter more than kE2eWindow below the highest
// is a publisher that started again: counting starts again from it (totals kept).
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/flv/probe_mark.h"

namespace pacelens::analysis {

// The frame spacing the publisher's timestamps are derived with.
inline constexpr int64_t kProbeFrameMs = 40;
// How far back a late counter is still told apart from a repeated one.
inline constexpr uint64_t kE2eWindow = 1024;

struct E2eFrame {
  std::optional<double> e2eMs;  // unset without an arrival time
  // Set when the timestamp rewrite is first seen and whenever it changes.
  std::optional<int64_t> dtsOffsetChangedMs;
};

struct LatencyStats {
  double min = 0, p50 = 0, p95 = 0, p99 = 0, max = 0, mean = 0;
};

struct E2eSummary {
  int64_t frames = 0;  // marked frames received
  int64_t lost = 0;
  int64_t duplicated = 0;
  int64_t reordered = 0;
  std::optional<LatencyStats> latencyMs;  // unset without arrival times
  int64_t dtsOffsetMs = 0;                // the latest
  uint64_t joinSeq = 0;
  std::optional<int64_t> joinBehindFrames;
};

// Percentiles of a long series in bounded memory: buckets 1% wide on a log scale for
// each sign (values within 0.01 ms of zero count as zero), exact min, max and mean.
// A percentile is its bucket's middle, kept within [min, max]: off by at most 0.5%.
class LatencyHistogram {
 public:
  void add(double ms);
  int64_t count() const { return n_; }
  // q in (0, 1], by nearest rank. 0 without values.
  double percentile(double q) const;
  LatencyStats stats() const;

 private:
  static size_t bucket(double magnitude);
  static double middle(size_t bucket);

  std::vector<int64_t> positive_, negative_;  // grown on the first value
  int64_t zero_ = 0;
  int64_t n_ = 0;
  double sum_ = 0, min_ = 0, max_ = 0;
};

class E2e {
 public:
  // arrivalUs: the wall clock at arrival, microseconds since the Unix epoch; 0 if unknown.
  E2eFrame frame(const flv::ProbeMark& mark, uint32_t dts, uint64_t arrivalUs);
  // Unset until a marked frame arrived.
  std::optional<E2eSummary> summary() const;
  // The running totals.
  int64_t lost() const { return s_.lost; }
  int64_t duplicated() const { return s_.duplicated; }
  int64_t reordered() const { return s_.reordered; }

 private:
  E2eSummary s_;
  LatencyHistogram latency_;
  bool started_ = false;
  uint64_t base_ = 0;  // the first counter since the start (or a restart)
  uint64_t highest_ = 0;
  std::bitset<kE2eWindow> seen_;  // counter % kE2eWindow, for the last kE2eWindow counters
  std::optional<int64_t> dtsOffset_;
};

}  // namespace pacelens::analysis
