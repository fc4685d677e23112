// A load's series (pacelens --load): its players by state, and histograms of their time
// to the first frame and of their stalls. Each process exports its own; Prometheus adds
// up the histograms of many processes with sum by (le).
//
//   pacelens_load_players{state}   gauge      players connecting, playing, ended, failed
//   pacelens_load_ttff_seconds     histogram  each player's start to its first keyframe
//   pacelens_load_stall_seconds    histogram  each stall's length
//
// Every series carries stream (the URL as shown, "%d" kept) and transport. Thread-safe:
// the players' fibers on every loop write, the exposer's thread reads.
#pragma once

#include <array>
#include <string_view>

#include "tools/pacelens/metrics/metrics.h"

namespace pacelens::metrics {

// The upper bounds of the ttff histogram's buckets, in seconds.
inline constexpr double kLoadTtffBuckets[] = {0.05, 0.1, 0.25, 0.5, 1, 2, 3, 5, 10, 30};
// The same for the stalls' lengths.
inline constexpr double kLoadStallBuckets[] = {0.25, 0.5, 1, 2, 3, 5, 10, 30, 60};

class LoadMetrics {
 public:
  // The series are added to registry, which outlives this.
  LoadMetrics(Registry& registry, std::string_view stream, std::string_view transport);

  // state: 0 connecting, 1 playing, 2 ended, 3 failed (load::PlayerState's order). A
  // player moves from one to another; from < 0 for a new player.
  void move(int from, int to);
  void ttff(double seconds);
  void stall(double seconds);

  static constexpr std::array<std::string_view, 4> kStates = {"connecting", "playing", "ended",
                                                              "failed"};

 private:
  std::array<prometheus::Gauge*, kStates.size()> players_{};
  prometheus::Histogram* ttff_ = nullptr;
  prometheus::Histogram* stall_ = nullptr;
};

}  // namespace pacelens::metrics
