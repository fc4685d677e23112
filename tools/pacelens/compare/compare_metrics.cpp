/*
 * Registers the comparison's three Prometheus families once and hands out a set of series per
 * compared stream. Add returns plain pointers to metrics that the registry's families own, and the
 * static functions record through them without a CompareMetrics object, so the registry has to
 * outlive every Series in use.
 */
#include "tools/pacelens/compare/compare_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <iterator>
#include <string>

namespace pacelens::compare {

// Defined here so that the header can do without the prometheus-cpp includes. The references are
// to families that the registry owns.
struct CompareMetrics::Families {
  prometheus::Family<prometheus::Histogram>& delay;
  prometheus::Family<prometheus::Counter>& missing;
  prometheus::Family<prometheus::Counter>& extra;
};

CompareMetrics::CompareMetrics(metrics::Registry& registry) {
  prometheus::Registry& r = *registry.registry();
  families_ = std::unique_ptr<Families>(new Families{
      prometheus::BuildHistogram()
          .Name("pacelens_compare_delay_seconds")
          .Help("A matched frame's arrival on this stream minus its arrival on the reference")
          .Register(r),
      prometheus::BuildCounter()
          .Name("pacelens_compare_missing_frames_total")
          .Help("Frames of the reference that this stream did not deliver")
          .Register(r),
      prometheus::BuildCounter()
          .Name("pacelens_compare_extra_frames_total")
          .Help("Frames this stream delivered that the reference did not (repeats included)")
          .Register(r),
  });
}

// Defaulted here because unique_ptr needs the complete Families to delete it.
CompareMetrics::~CompareMetrics() = default;

CompareMetrics::Series CompareMetrics::Add(std::string_view stream, std::string_view transport,
                                           std::string_view reference) {
  const prometheus::Labels labels{{"stream", std::string(stream)},
                                  {"transport", std::string(transport)},
                                  {"reference", std::string(reference)}};
  Series s;
  // The bounds must be in ascending order. A delay above the last one, 30 s, counts only in the
  // implicit +Inf bucket.
  s.delay = &families_->delay.Add(labels, prometheus::Histogram::BucketBoundaries(
                                              std::begin(kDelayBuckets), std::end(kDelayBuckets)));
  s.missing = &families_->missing.Add(labels);
  s.extra = &families_->extra.Add(labels);
  return s;
}

// The histogram is in seconds: 35.2 ms is observed as 0.0352 and falls in the bucket up to 0.05. A
// frame ahead of the reference gives a negative value.
void CompareMetrics::Matched(const Series& s, double delayMs) { s.delay->Observe(delayMs / 1000); }
void CompareMetrics::Missing(const Series& s) { s.missing->Increment(); }
void CompareMetrics::Extra(const Series& s) { s.extra->Increment(); }

}  // namespace pacelens::compare
