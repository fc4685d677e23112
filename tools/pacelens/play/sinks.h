// The sinks a play has in every mode: the text report and a stream's metrics.
#pragma once

#include <string_view>

#include "tools/pacelens/metrics/metrics.h"
#include "tools/pacelens/play/play_session.h"
#include "tools/pacelens/report.h"

namespace pacelens {

// The text report: one line per message under the transport's label. Its lines gather
// while the transport has data in hand and go out before it waits for more: one write
// for many lines on a fast stream, each line at once on a live one.
class ReportSink : public PlaySink {
 public:
  explicit ReportSink(Report& report) : report_(report) {}
  void opening(const PlayTarget& target) override { label_ = target.transport->label; }
  void playing() override;
  void frame(const MediaFrame& frame, PlayClock::time_point arrival) override;
  void flush() override;
  void ended() override;

 private:
  Report& report_;
  std::string_view label_;
};

// A stream's metrics, for a single play and for each play of a watch: a connection at
// each opening, up at the first audio or video frame, the first video keyframe's arrival
// as the time to the first frame (from the start of the run), the analysis's events,
// and at the end down, with a failure by the end's label unless a limit ended it.
class MetricsSink : public PlaySink {
 public:
  explicit MetricsSink(metrics::StreamMetrics& m) : m_(m) {}
  void opening(const PlayTarget& target) override;
  void packet(const analysis::PacketEvent& e) override;
  void rate(const analysis::RateEvent& e) override { m_.rate(e); }
  void stall(const analysis::StallEvent& e) override { m_.stall(e); }
  void anomaly(const analysis::AnomalyEvent& e) override { m_.anomaly(e); }
  void finish(const PlayResult& result) override;

 private:
  metrics::StreamMetrics& m_;
  bool up_ = false;
  bool keyframed_ = false;
};

}  // namespace pacelens
