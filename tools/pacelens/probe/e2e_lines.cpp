/*
 * Turns the packet events of successive plays into one text line per interval. Latencies gather
 * until take() empties them, while the counts run on across plays; one mutex covers both.
 */
#include "tools/pacelens/probe/e2e_lines.h"

#include <cstdio>

namespace pacelens::probe {

namespace {

std::string ms(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fms", v);
  return buf;
}

}  // namespace

std::string E2eLine(std::string_view shown, const E2eInterval& in) {
  std::string line(shown);
  line += " e2e";
  if (in.latency.count() == 0) {
    line += " p50=- p95=- max=-";
  } else {
    const analysis::LatencyStats l = in.latency.stats();
    line += " p50=" + ms(l.p50) + " p95=" + ms(l.p95) + " max=" + ms(l.max);
  }
  line += " lost=" + std::to_string(in.lost) + " dup=" + std::to_string(in.duplicated) +
          " reordered=" + std::to_string(in.reordered);
  return line;
}

void E2eLines::opening(const PlayTarget&) {
  std::lock_guard lock(mu_);
  // The packet events count from their own play's start, so the totals so far become the base: 3
  // lost before and e2eLost at 2 now give lost=5.
  plays_.lost = now_.lost;
  plays_.duplicated = now_.duplicated;
  plays_.reordered = now_.reordered;
}

void E2eLines::packet(const analysis::PacketEvent& e) {
  if (!e.seq) return;
  std::lock_guard lock(mu_);
  if (e.e2eMs) now_.latency.add(*e.e2eMs);
  now_.lost = plays_.lost + e.e2eLost;
  now_.duplicated = plays_.duplicated + e.e2eDuplicated;
  now_.reordered = plays_.reordered + e.e2eReordered;
}

std::string E2eLines::take() {
  std::lock_guard lock(mu_);
  std::string line = E2eLine(shown_, now_);
  // Only the latencies restart; the counts stay, as the next packet() builds on plays_.
  now_.latency = {};
  return line;
}

}  // namespace pacelens::probe
