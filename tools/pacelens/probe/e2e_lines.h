// The probe's text line for each play, written every --interval:
//
//   http://127.0.0.1:8935/live/stream.flv e2e p50=1.9ms p95=3.1ms max=6.2ms lost=0 dup=0
//   reordered=0
//
// p50, p95 and max are the ages of the marked frames that arrived in the interval, in
// milliseconds to a tenth ("-" when none did); lost, dup and reordered count since the
// play started. A sink of the play: it sees the analysis's packet events.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/pacelens/analysis/e2e.h"
#include "tools/pacelens/play/play_session.h"

namespace pacelens::probe {

// One play's figures for one line.
struct E2eInterval {
  analysis::LatencyHistogram latency;               // this interval's marked frames
  int64_t lost = 0, duplicated = 0, reordered = 0;  // since the start
};

std::string E2eLine(std::string_view shown, const E2eInterval& interval);

class E2eLines : public PlaySink {
 public:
  explicit E2eLines(std::string shown) : shown_(std::move(shown)) {}
  void packet(const analysis::PacketEvent& e) override;
  // The line of the interval now ending; the next one starts empty.
  std::string take();

 private:
  std::string shown_;
  E2eInterval now_;
};

}  // namespace pacelens::probe
