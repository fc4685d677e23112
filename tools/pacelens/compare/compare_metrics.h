// --compare's series on the metrics page, one set per compared stream, labelled with
// stream and its transport, as every series is, and reference (the URLs as shown):
//
//   pacelens_compare_delay_seconds         histogram  this stream's arrival of a matched frame
//                                                     minus the reference's (negative: ahead)
//   pacelens_compare_missing_frames_total  counter    the reference's frames this stream lacked
//   pacelens_compare_extra_frames_total    counter    frames only this stream had (repeats)
#pragma once

#include <memory>
#include <string_view>

#include "tools/pacelens/metrics/metrics.h"

namespace prometheus {
class Counter;
class Histogram;
}  // namespace prometheus

namespace pacelens::compare {

// The delay histogram's upper bounds, in seconds: a little ahead of the reference to
// far behind it.
inline constexpr double kDelayBuckets[] = {-1,   -0.1, -0.01, 0,   0.01, 0.025, 0.05, 0.1,
                                           0.25, 0.5,  1,     2.5, 5,    10,    30};

class CompareMetrics {
 public:
  explicit CompareMetrics(metrics::Registry& registry);
  ~CompareMetrics();
  CompareMetrics(const CompareMetrics&) = delete;
  CompareMetrics& operator=(const CompareMetrics&) = delete;

  struct Series {
    prometheus::Histogram* delay = nullptr;
    prometheus::Counter* missing = nullptr;
    prometheus::Counter* extra = nullptr;
  };
  Series Add(std::string_view stream, std::string_view transport, std::string_view reference);

  // Thread-safe with the scrapes, as prometheus-cpp's metrics are.
  static void Matched(const Series& s, double delayMs);
  static void Missing(const Series& s);
  static void Extra(const Series& s);

 private:
  struct Families;
  std::unique_ptr<Families> families_;
};

}  // namespace pacelens::compare
