/*
 * Registers a load's gauge and histogram series once, at construction, and keeps raw pointers to
 * them, so that an update goes straight to its series with no lookup by labels. The registry owns
 * what the pointers refer to.
 */
#include "tools/pacelens/metrics/load_metrics.h"

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <string>

namespace pacelens::metrics {

LoadMetrics::LoadMetrics(Registry& registry, std::string_view stream, std::string_view transport) {
  prometheus::Registry& r = *registry.registry();
  const prometheus::Labels base{{"stream", std::string(stream)},
                                {"transport", std::string(transport)}};
  auto& players = prometheus::BuildGauge()
                      .Name("pacelens_load_players")
                      .Help("Players of the load by state")
                      .Register(r);
  for (size_t i = 0; i < kStates.size(); ++i) {
    // A fresh copy each time round: emplace does not replace an existing key, so a reused map
    // would keep the first state.
    prometheus::Labels labels = base;
    labels.emplace("state", std::string(kStates[i]));
    players_[i] = &players.Add(labels);
  }
  auto histogram = [&](const char* name, const char* help, const auto& buckets) {
    return &prometheus::BuildHistogram().Name(name).Help(help).Register(r).Add(
        base, prometheus::Histogram::BucketBoundaries(std::begin(buckets), std::end(buckets)));
  };
  ttff_ =
      histogram("pacelens_load_ttff_seconds",
                "Each player's time from its start to its first video keyframe", kLoadTtffBuckets);
  stall_ = histogram("pacelens_load_stall_seconds", "The length of each stall of any player",
                     kLoadStallBuckets);
}

void LoadMetrics::move(int from, int to) {
  // Each side is checked on its own: move(-1, 0) only adds a player to connecting, while move(0,
  // 1) takes one from connecting and adds it to playing, which leaves the sum of the gauges
  // unchanged.
  if (from >= 0 && size_t(from) < players_.size()) players_[size_t(from)]->Decrement();
  if (to >= 0 && size_t(to) < players_.size()) players_[size_t(to)]->Increment();
}

void LoadMetrics::ttff(double seconds) { ttff_->Observe(seconds); }
void LoadMetrics::stall(double seconds) { stall_->Observe(seconds); }

}  // namespace pacelens::metrics
