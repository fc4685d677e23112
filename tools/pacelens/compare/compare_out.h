// What --compare says about each compared stream: a text line every interval, a line for
// each frame only one side had (the first few of an interval) and for each change of the
// offset, the JSON events, the metrics, the "compare" object of its JSON summary, its
// --summary table and its --fail-on checks. URLs as shown (sanitised).
//
//   http://e/s.flv vs rtmp://o/s delay p50=35.2ms p95=40.1ms offset=0ms missing=0 extra=0
//   http://e/s.flv vs rtmp://o/s missing video dts=12040
//   http://e/s.flv vs rtmp://o/s offset=-10000ms from reference dts=20000
//
// The interval line's p50 and p95 are of the frames matched in the interval, in
// milliseconds to a tenth ("-" when none were); offset is the latest ("-" before it is
// found); missing (only in the reference) and extra (only in this stream) count since the
// start.
//
//   {"event":"compare","stream":B,"reference":A,"at_ms":10000.2,"matched":680,
//    "only_in_reference":0,"only_in_this":0,"dts_offset_ms":0,
//    "delay_ms":{"min":30.1,"p50":35.2,"p95":40.1,"max":52.3,"last":36.0}}
//   {"event":"only_in_reference","stream":B,"reference":A,"type":"video","dts":12040}
//   {"event":"only_in_this","stream":B,"reference":A,"type":"audio","dts":12046}
//   {"event":"compare_offset","stream":B,"reference":A,"dts":20000,"offset_ms":-10000}
//
// The compare event's counts are since the start, its delay_ms of the interval (null when
// nothing matched in it); the summary's "compare" object has the whole run's figures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pacelens/analysis/fail_on.h"
#include "tools/pacelens/analysis/run.h"
#include "tools/pacelens/compare/compare_metrics.h"
#include "tools/pacelens/compare/matcher.h"

namespace pacelens::compare {

// At most this many frames only one side had get a text line each in an interval; the
// interval line counts them all.
inline constexpr int kListedPerInterval = 10;

std::string CompareLine(std::string_view shown, std::string_view reference,
                        const std::optional<DelayStats>& interval, const Figures& totals);
// The JSON events, each one line without its line feed.
std::string CompareEvent(std::string_view shown, std::string_view reference, double atMs,
                         const std::optional<DelayStats>& interval, const Figures& totals);
std::string OnlyEvent(std::string_view shown, std::string_view reference, Side side, uint8_t type,
                      uint32_t dts);
std::string OffsetEvent(std::string_view shown, std::string_view reference,
                        const OffsetChange& change);
// The value of the summary's "compare" member.
std::string CompareObject(std::string_view reference, const Figures& f);
// The --summary table of one compared stream.
std::vector<std::string> CompareSummaryLines(std::string_view shown, std::string_view reference,
                                             const Figures& f);
// One line per violated delay> or missing> check (the others are not looked at), e.g.
// "fail-on missing>0: URL: 3 frames missing". Nothing matched fails delay>.
std::vector<std::string> FailedCompareChecks(const std::vector<analysis::Check>& checks,
                                             std::string_view shown, const Figures& f);

// One compared stream's outputs as its matcher reports. On the run's loop.
class PairOutput : public Listener {
 public:
  // json: where its JSON events go, none for no --json.
  PairOutput(std::string shown, std::string reference, JsonOut* json);
  // Its series on the metrics page, before the run.
  void setMetrics(const CompareMetrics::Series& series) { metrics_ = series; }

  void matched(uint8_t type, uint32_t referenceDts, double delayMs) override;
  void only(Side side, uint8_t type, uint32_t dts) override;
  void offsetChanged(const OffsetChange& change) override;
  // The interval now ending: its line and its compare event; the next starts empty.
  void interval(const Figures& totals, double atMs);
  // The run's end: the last part of an interval, when it has anything new to say.
  void last(const Figures& totals, double atMs);

  const std::string& shown() const { return shown_; }

 private:
  std::string shown_, reference_;
  JsonOut* json_;
  std::optional<CompareMetrics::Series> metrics_;
  DelaySeries interval_;
  int listed_ = 0;
  int64_t missingSaid_ = 0, extraSaid_ = 0;  // in the latest line
};

}  // namespace pacelens::compare
