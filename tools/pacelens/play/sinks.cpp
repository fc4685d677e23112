/*
 * Prints each frame under its transport's label and turns play events into metrics calls. Report
 * output is held from playing() to ended(), with flush() letting out what has gathered.
 */
#include "tools/pacelens/play/sinks.h"

#include "utils/log/log.h"

namespace pacelens {

void ReportSink::playing() { log::Hold(); }

void ReportSink::frame(const MediaFrame& frame, PlayClock::time_point) {
  report_.print(label_, frame);
}

void ReportSink::flush() { log::Flush(); }

void ReportSink::ended() { log::Release(); }

void MetricsSink::opening(const PlayTarget&) {
  m_.connecting();
  up_ = keyframed_ = false;
}

void MetricsSink::packet(const analysis::PacketEvent& e) {
  // The flag makes this fire once per play, since opening() resets it for the next.
  if (e.lagMs && !up_) {  // a coded frame
    up_ = true;
    m_.setUp(true);
  }
  if (e.lagMs && !keyframed_ && e.type == "video" && e.keyframe) {
    keyframed_ = true;
    m_.ttff(e.arrivalMs / 1000);
  }
  m_.packet(e);
}

void MetricsSink::finish(const PlayResult& result) {
  m_.setUp(false);
  if (result.end.reason != EndReason::kLimitReached) m_.failed(EndLabel(result.end));
}

}  // namespace pacelens
