// The probe's text line for each play, written every --interval:
//
//   http://127.0.0.1:8935/live/stream.flv e2e p50=1.9ms p95=3.1ms max=6.2ms lost=0 dup=0
//   reordered=0
//
// p50, p95 and max are the ages of the marked frames that arrived in the interval, in
// milliseconds to a tenth ("-" when none did); lost, dup and reordered count since the
// first play started: a watch plays a stream again and again, and each play's counts add
// to those of the plays before it. A sink of every play of the stream: it sees the
// analysis's packet events.
#pragma once

#include <cstdint>
#include <mutex>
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

// The plays' events may come on one thread and take on another (a watch's ticker).
class E2eLines : public PlaySink {
 public:
  explicit E2eLines(std::string shown) : shown_(std::move(shown)) {}
  // A play of the stream begins: its counts start from the ones so far.
  void opening(const PlayTarget&) override;
  void packet(const analysis::PacketEvent& e) override;
  // The line of the interval now ending; the next one starts empty.
  std::string take();

 private:
  const std::string shown_;
  std::mutex mu_;
  E2eInterval now_;    // under mu_
  E2eInterval plays_;  // the counts of the plays before this one, under mu_
};

}  // namespace pacelens::probe
