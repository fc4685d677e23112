#include "tools/pacelens/load/load_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "tools/pacelens/analysis/e2e.h"
#include "tools/pacelens/analysis/json_lines.h"
#include "tools/pacelens/analysis/summary_text.h"

namespace pacelens::load {

namespace {

using Json = nlohmann::ordered_json;

using analysis::RoundMs;

Json optional(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? Json(RoundMs(*v)) : Json(nullptr);
}

std::string fixed(const std::optional<double>& v, int decimals) {
  if (!v) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, *v);
  return buf;
}

// Nearest-rank percentiles of a series, through the one histogram of the project.
class Series {
 public:
  void add(double v) { h_.add(v); }
  bool empty() const { return h_.count() == 0; }
  std::optional<double> at(double q) const {
    if (empty()) return std::nullopt;
    return h_.percentile(q);
  }
  std::optional<double> min() const {
    if (empty()) return std::nullopt;
    return h_.stats().min;
  }
  std::optional<double> max() const {
    if (empty()) return std::nullopt;
    return h_.stats().max;
  }
  std::optional<Quantiles> quantiles() const {
    if (empty()) return std::nullopt;
    return Quantiles{*at(0.5), *at(0.9), *at(0.95), *at(0.99), *max()};
  }

 private:
  analysis::LatencyHistogram h_;
};

Json quantiles(const std::optional<Quantiles>& q) {
  if (!q) return nullptr;
  return Json{{"p50", RoundMs(q->p50)},
              {"p90", RoundMs(q->p90)},
              {"p95", RoundMs(q->p95)},
              {"p99", RoundMs(q->p99)},
              {"max", RoundMs(q->max)}};
}

using analysis::Figure;
using analysis::SummaryHead;
using analysis::SummaryRow;

std::vector<std::string> quantileCells(const std::optional<Quantiles>& q) {
  if (!q) return {"-"};
  return {fixed(q->p50, 1), fixed(q->p90, 1), fixed(q->p95, 1), fixed(q->p99, 1), fixed(q->max, 1)};
}

}  // namespace

void Complete(PlayerRecord& r, const analysis::Summary& s, bool endedByServer,
              std::string_view label, bool stoppedByLoad) {
  if (endedByServer) {
    r.state = PlayerState::kEnded;
  } else if (stoppedByLoad) {
    // Stopped at the load's end: it played (or connected) until then, and stays so.
  } else {
    r.state = PlayerState::kFailed;
    r.reason = std::string(label);
  }
  r.ttffMs = s.firstKeyframeMs;
  for (const auto& [name, at] : s.phases) {
    if (name == "play_start") r.playStartMs = at;
  }
  r.stalls = s.audio.stallCount + s.video.stallCount;
  r.stallLongestMs = std::max(s.audio.stallLongestMs, s.video.stallLongestMs);
  if (s.video.fps) r.fps = s.video.fps->mean;
  r.lagMs.reset();
  for (const analysis::TrackSummary* t : {&s.audio, &s.video}) {
    if (!t->lagMs) continue;
    const double m = std::max(std::abs(t->lagMs->min), std::abs(t->lagMs->max));
    if (!r.lagMs || m > *r.lagMs) r.lagMs = m;
  }
  r.bytes = s.audio.bytes + s.video.bytes;
}

LiveFigures Intervals::take(const std::vector<PlayerRecord>& records, double nowMs) {
  LiveFigures f;
  f.atMs = nowMs;
  f.players = int64_t(records.size());
  const double seconds = (nowMs - lastMs_) / 1000;
  last_.resize(records.size());
  Series ttff;
  for (size_t i = 0; i < records.size(); ++i) {
    const PlayerRecord& r = records[i];
    int64_t* const byState[] = {&f.connecting, &f.playing, &f.ended, &f.failed};
    ++*byState[size_t(r.state)];
    if (r.ttffMs) ttff.add(*r.ttffMs);
    if (r.stalls > 0) ++f.stalled;
    // Only a player that had video all through the interval has a rate for it: a server
    // may hold video back for a GOP while audio plays.
    const bool video = r.state == PlayerState::kPlaying && r.ttffMs;
    if (video && last_[i].video && seconds > 0) {
      const double fps = double(r.videoFrames - last_[i].videoFrames) / seconds;
      if (!f.fpsMin || fps < *f.fpsMin) f.fpsMin = fps;
    }
    last_[i] = {video, r.videoFrames};
  }
  f.ttffP50 = ttff.at(0.5);
  f.ttffP95 = ttff.at(0.95);
  lastMs_ = nowMs;
  return f;
}

std::string LiveLine(const LiveFigures& f) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "load players=%lld playing=%lld connecting=%lld ended=%lld failed=%lld "
                "ttff_p50=%s ttff_p95=%s stalled=%lld fps_min=%s",
                static_cast<long long>(f.players), static_cast<long long>(f.playing),
                static_cast<long long>(f.connecting), static_cast<long long>(f.ended),
                static_cast<long long>(f.failed), fixed(f.ttffP50, 0).c_str(),
                fixed(f.ttffP95, 0).c_str(), static_cast<long long>(f.stalled),
                fixed(f.fpsMin, 1).c_str());
  return buf;
}

std::string LiveJson(const LiveFigures& f) {
  return Json{
      {"event", "load"},      {"at_ms", RoundMs(f.atMs)},        {"players", f.players},
      {"playing", f.playing}, {"connecting", f.connecting},      {"ended", f.ended},
      {"failed", f.failed},   {"ttff_p50", optional(f.ttffP50)}, {"ttff_p95", optional(f.ttffP95)},
      {"stalled", f.stalled}, {"fps_min", optional(f.fpsMin)}}
      .dump();
}

LoadSummary Summarize(const std::vector<PlayerRecord>& records, int64_t total) {
  LoadSummary s;
  s.total = total;
  Series ttff, playStart, fps, lag;
  for (const PlayerRecord& r : records) {
    if (r.played) ++s.played;
    if (r.state == PlayerState::kEnded) ++s.ended;
    if (r.state == PlayerState::kFailed) {
      ++s.failed;
      ++s.failures[r.reason];
    }
    if (r.ttffMs) ttff.add(*r.ttffMs);
    if (r.playStartMs) playStart.add(*r.playStartMs);
    if (r.stalls > 0) ++s.playersWithStall;
    s.stallsTotal += r.stalls;
    s.stallLongestMs = std::max(s.stallLongestMs, r.stallLongestMs);
    if (r.fps) fps.add(*r.fps);
    if (r.lagMs) lag.add(*r.lagMs);
    s.bytes += r.bytes;
  }
  s.ttffMs = ttff.quantiles();
  s.playStartMs = playStart.quantiles();
  s.stallRatio = total > 0 ? double(s.playersWithStall) / double(total) : 0;
  s.fpsMin = fps.min();
  s.fpsP50 = fps.at(0.5);
  s.lagP50 = lag.at(0.5);
  s.lagP99 = lag.at(0.99);
  s.lagMax = lag.max();
  return s;
}

std::string_view EndText(std::string_view end) {
  if (end == "limit_reached") return "--duration reached";
  if (end == "stopped") return "stopped by a signal";
  if (end == "players_ended") return "every player ended";
  return end;
}

std::string StartJson(std::string_view url, std::string_view transport, int64_t players) {
  return Json{{"event", "start"},
              {"version", analysis::kJsonVersion},
              {"url", std::string(url)},
              {"transport", std::string(transport)},
              {"players", players}}
      .dump();
}

std::string SummaryJson(const LoadSummary& s, std::string_view end, int exitStatus,
                        double durationMs) {
  Json failures = Json::object();
  for (const auto& [reason, n] : s.failures) failures[reason] = n;
  Json players{
      {"total", s.total},
      {"played", s.played},
      {"ended", s.ended},
      {"failed", s.failed},
      {"failures", failures},
      {"ttff_ms", quantiles(s.ttffMs)},
      {"play_start_ms", quantiles(s.playStartMs)},
      {"stalls",
       {{"players_with_stall", s.playersWithStall},
        {"total", s.stallsTotal},
        {"longest_ms", RoundMs(s.stallLongestMs)},
        {"stall_ratio", RoundMs(s.stallRatio)}}},
      {"fps", {{"min", optional(s.fpsMin)}, {"p50", optional(s.fpsP50)}}},
      {"lag_ms",
       {{"p50", optional(s.lagP50)}, {"p99", optional(s.lagP99)}, {"max", optional(s.lagMax)}}},
      {"bytes", s.bytes}};
  return Json{{"event", "summary"},
              {"end", std::string(end)},
              {"exit_status", exitStatus},
              {"duration_ms", RoundMs(durationMs)},
              {"players", players}}
      .dump();
}

std::vector<std::string> SummaryLines(const LoadSummary& s, std::string_view end, int exitStatus,
                                      double durationMs) {
  std::vector<std::string> out;
  char head[160];
  std::snprintf(head, sizeof head, "summary: load, %s, exit status %d, %.3f s",
                std::string(EndText(end)).c_str(), exitStatus, durationMs / 1000);
  out.push_back(head);
  out.push_back(SummaryRow("players", {std::to_string(s.total)}));
  out.push_back(SummaryRow("played", {std::to_string(s.played)}));
  out.push_back(SummaryRow("ended by server", {std::to_string(s.ended)}));
  out.push_back(SummaryRow("failed", {std::to_string(s.failed)}));
  for (const auto& [reason, n] : s.failures)
    out.push_back(SummaryRow("  " + reason, {std::to_string(n)}));
  out.push_back(SummaryHead("ms", {"p50", "p90", "p95", "p99", "max"}));
  out.push_back(SummaryRow("ttff", quantileCells(s.ttffMs)));
  out.push_back(SummaryRow("play_start", quantileCells(s.playStartMs)));
  out.push_back(SummaryRow("largest |lag|",
                         {fixed(s.lagP50, 1), "", "", fixed(s.lagP99, 1), fixed(s.lagMax, 1)}));
  out.push_back(SummaryRow("stalls", {std::to_string(s.stallsTotal)}));
  out.push_back(SummaryRow("players with a stall", {std::to_string(s.playersWithStall)}));
  out.push_back(SummaryRow("stall ratio", {fixed(s.stallRatio, 3)}));
  out.push_back(SummaryRow("longest stall ms", {fixed(s.stallLongestMs, 1)}));
  out.push_back(SummaryRow("fps (mean) min, p50", {fixed(s.fpsMin, 2), fixed(s.fpsP50, 2)}));
  out.push_back(SummaryRow("bytes", {std::to_string(s.bytes)}));
  return out;
}

std::vector<std::string> FailedChecks(const std::vector<analysis::Check>& checks,
                                      const LoadSummary& s) {
  using Kind = analysis::Check::Kind;
  std::vector<std::string> failed;
  for (const analysis::Check& c : checks) {
    std::string measured;
    switch (c.kind) {
      case Kind::kFailures:
        if (double(s.failed) > c.limit) {
          measured =
              std::to_string(s.failed) + (s.failed == 1 ? " player failed" : " players failed");
        }
        break;
      case Kind::kTtffP95:
        if (!s.ttffMs) {
          measured = "no player had a video keyframe";
        } else if (s.ttffMs->p95 > c.limit) {
          measured = "ttff p95 " + Figure(s.ttffMs->p95) + " ms";
        }
        break;
      case Kind::kStallRatio:
        if (s.stallRatio > c.limit) {
          measured = std::to_string(s.playersWithStall) + " of " + std::to_string(s.total) +
                     " players stalled (" + Figure(s.stallRatio * 100) + "%)";
        }
        break;
      default:
        break;
    }
    if (!measured.empty()) failed.push_back("fail-on " + c.text + ": " + measured);
  }
  return failed;
}

}  // namespace pacelens::load
