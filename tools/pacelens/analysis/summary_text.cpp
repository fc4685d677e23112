/*
 * Turns a play's summary into aligned plain-text lines. SummaryLines builds the head line and the
 * timeline, then has trackTable add the video and audio tables and, when s.e2e is set, e2eTable
 * the last part; they all append to one vector. Most lines are laid out by row, which SummaryRow
 * offers to other tables so that their columns match. Nothing here prints or keeps state: the
 * caller gets strings without line feeds.
 */
#include "tools/pacelens/analysis/summary_text.h"

#include <algorithm>
#include <cstdio>

namespace pacelens::analysis {

namespace {

// A label takes the first 24 characters, indent included, and each cell 11 after that. Padding
// never truncates, so a longer label or cell pushes the rest of its line to the right; the longest
// fixed label here, "bitrate kbit/s (mean)", takes 23.
constexpr int kLabelWidth = 24;
constexpr int kColumnWidth = 11;

// snprintf keeps at most 63 characters, so a huge value is cut short, not written past the buffer.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string padRight(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

std::string padLeft(const std::string& s, size_t width) {
  return s.size() < width ? std::string(width - s.size(), ' ') + s : s;
}

// "  label              value        min        max" with absent cells left blank.
std::string row(std::string_view label, const std::vector<std::string>& cells) {
  std::string line = padRight("  " + std::string(label), kLabelWidth);
  // Padding on the left leaves blanks at the end of the line when the last cells are empty; they
  // are stripped below.
  for (const std::string& c : cells) line += padLeft(c, kColumnWidth);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// The mean goes first because it stands under the "value" heading, before min and max. scale
// converts the unit for display: a bitrate mean of 2500000 with scale 0.001 and one decimal prints
// as 2500.0.
void statRow(std::vector<std::string>& out, std::string_view label,
             const std::optional<MinMeanMax>& v, double scale, int decimals) {
  if (!v) {
    out.push_back(row(label, {"-"}));
    return;
  }
  out.push_back(row(label, {fixed(v->mean * scale, decimals), fixed(v->min * scale, decimals),
                            fixed(v->max * scale, decimals)}));
}

void trackTable(std::vector<std::string>& out, std::string_view name, const TrackSummary& t) {
  out.push_back(padRight(std::string(name), kLabelWidth) + padLeft("value", kColumnWidth) +
                padLeft("min", kColumnWidth) + padLeft("max", kColumnWidth));
  out.push_back(row("messages", {std::to_string(t.count)}));
  out.push_back(row("frames", {std::to_string(t.frames)}));
  out.push_back(row("bytes", {std::to_string(t.bytes)}));
  statRow(out, "fps (mean)", t.fps, 1, 2);
  statRow(out, "bitrate kbit/s (mean)", t.bitrate, 0.001, 1);
  statRow(out, "keyframe ms (mean)", t.keyframeIntervalMs, 1, 1);
  out.push_back(row("burst ms", {t.burstMs ? fixed(*t.burstMs, 1) : "-"}));
  out.push_back(row("speed", {t.speed ? fixed(*t.speed, 3) : "-"}));
  if (t.lagMs) {
    out.push_back(row("lag ms (last)",
                      {fixed(t.lagMs->last, 1), fixed(t.lagMs->min, 1), fixed(t.lagMs->max, 1)}));
  } else {
    out.push_back(row("lag ms (last)", {"-"}));
  }
  out.push_back(row("jitter ms", {t.jitterMs ? fixed(*t.jitterMs, 2) : "-"}));
  if (t.stallCount == 0) {
    out.push_back(row("stalls", {"0"}));
  } else {
    // The empty second cell leaves the min column blank, so that the longest stall lands under
    // max. Two stalls of 300 and 500 ms print as "2 (800.0)" and, under max, "500.0".
    out.push_back(row("stalls (total ms)",
                      {std::to_string(t.stallCount) + " (" + fixed(t.stallTotalMs, 1) + ")", "",
                       fixed(t.stallLongestMs, 1)}));
  }
  std::string anomalies;
  for (size_t k = 0; k < kAnomalyKinds; ++k) {
    // k is the numeric value of an AnomalyKind, so the list follows the enum's order and leaves
    // out kinds that did not occur.
    if (t.anomalies[k] == 0) continue;
    if (!anomalies.empty()) anomalies += ", ";
    anomalies += std::string(AnomalyName(AnomalyKind(k))) + " " + std::to_string(t.anomalies[k]);
  }
  // Not built with row, which would right-align the joined text in a cell; here it starts right
  // after the label column.
  out.push_back(padRight("  anomalies", kLabelWidth) + (anomalies.empty() ? "none" : anomalies));
}

// The probe mark's part: frame counts, then the ages at arrival.
void e2eTable(std::vector<std::string>& out, const E2eSummary& e) {
  out.push_back(padRight("e2e", kLabelWidth) + padLeft("value", kColumnWidth));
  out.push_back(row("marked frames", {std::to_string(e.frames)}));
  out.push_back(row("lost", {std::to_string(e.lost)}));
  out.push_back(row("duplicated", {std::to_string(e.duplicated)}));
  out.push_back(row("reordered", {std::to_string(e.reordered)}));
  if (e.latencyMs) {
    const LatencyStats& l = *e.latencyMs;
    // The latencies have six columns of their own, so they bring a second heading, and the numbers
    // follow in a row with an empty label. Without latencies both lines are left out.
    out.push_back(padRight("  latency ms", kLabelWidth) + padLeft("p50", kColumnWidth) +
                  padLeft("p95", kColumnWidth) + padLeft("p99", kColumnWidth) +
                  padLeft("min", kColumnWidth) + padLeft("max", kColumnWidth) +
                  padLeft("mean", kColumnWidth));
    out.push_back(row("", {fixed(l.p50, 1), fixed(l.p95, 1), fixed(l.p99, 1), fixed(l.min, 1),
                           fixed(l.max, 1), fixed(l.mean, 1)}));
  }
  out.push_back(row("dts offset ms", {std::to_string(e.dtsOffsetMs)}));
  out.push_back(row("join at frame", {std::to_string(e.joinSeq)}));
  if (e.joinBehindFrames) {
    out.push_back(row("join frames behind", {std::to_string(*e.joinBehindFrames)}));
  }
}

}  // namespace

std::string SummaryRow(std::string_view label, const std::vector<std::string>& cells) {
  return row(label, cells);
}

std::string SummaryHead(std::string_view name, const std::vector<std::string>& columns) {
  std::string line = padRight(std::string(name), kLabelWidth);
  for (const std::string& c : columns) line += padLeft(c, kColumnWidth);
  return line;
}

std::vector<std::string> SummaryLines(const Summary& s, std::string_view end, int exitStatus) {
  std::vector<std::string> out;
  out.push_back("summary: " + std::string(end) + ", exit status " + std::to_string(exitStatus) +
                ", " + fixed(s.durationMs / 1000, 3) + " s");

  // The timeline: phases and first frames in the order they happened.
  std::vector<std::pair<std::string, double>> events = s.phases;
  if (s.firstPacketMs) events.emplace_back("first packet", *s.firstPacketMs);
  if (s.firstAudioMs) events.emplace_back("first audio frame", *s.firstAudioMs);
  if (s.firstVideoMs) events.emplace_back("first video frame", *s.firstVideoMs);
  if (s.firstKeyframeMs) events.emplace_back("first keyframe", *s.firstKeyframeMs);
  // Stable, so events with equal times keep the order they were added in: phases first, then first
  // packet, audio, video and keyframe.
  std::stable_sort(events.begin(), events.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  out.push_back(padRight("timeline", kLabelWidth) + padLeft("ms", kColumnWidth));
  for (const auto& [name, at] : events) out.push_back(row(name, {fixed(at, 1)}));

  trackTable(out, "video", s.video);
  trackTable(out, "audio", s.audio);
  if (s.e2e) e2eTable(out, *s.e2e);
  return out;
}

}  // namespace pacelens::analysis
