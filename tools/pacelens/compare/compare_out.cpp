/*
 * Formats a comparison's figures as text lines, JSON events, a summary table and failed checks,
 * and sends them out while the run goes on. The free functions only build strings; PairOutput
 * gathers the delays of the current interval, writes to the log, the shared JsonOut and the
 * metrics, and starts over at each interval call. Counts and the offset come from the Figures
 * passed in, which run since the start, while an interval's delays come from PairOutput's own
 * series. last covers what came after the latest interval call.
 */
#include "tools/pacelens/compare/compare_out.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "protocol/flv/codec.h"
#include "tools/pacelens/analysis/summary_text.h"
#include "utils/log/log.h"

namespace pacelens::compare {

namespace {

using Json = nlohmann::ordered_json;

// Milliseconds to a tenth, as the text lines and the table show them. Never "-0.0".
std::string tenth(double v) {
  // A small negative such as -0.04 rounds to negative zero, which compares equal to 0 and is then
  // replaced by plain 0, so it prints as "0.0".
  double r = std::round(v * 10) / 10;
  if (r == 0) r = 0;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f", r);
  return buf;
}

// Milliseconds to three decimals (a microsecond), as every JSON time. Never "-0".
Json number(double v) {
  // JSON has no infinity or NaN, so these become null.
  if (!std::isfinite(v)) return nullptr;
  const double r = std::round(v * 1000) / 1000;
  return r == 0 ? 0.0 : r;
}

Json delayJson(const std::optional<DelayStats>& d) {
  if (!d) return nullptr;
  return Json{{"min", number(d->min)},
              {"p50", number(d->p50)},
              {"p95", number(d->p95)},
              {"max", number(d->max)},
              {"last", number(d->last)}};
}

Json offsetJson(const std::optional<int64_t>& offset) {
  // Tests for presence, not value: an offset of 0 is written as 0, and only a missing one as null.
  return offset ? Json(*offset) : Json(nullptr);
}

Json head(const char* event, std::string_view shown, std::string_view reference) {
  return Json{
      {"event", event}, {"stream", std::string(shown)}, {"reference", std::string(reference)}};
}

// An indent of -1 keeps the object on one line, as JSON lines need. Bytes that are not valid UTF-8
// are replaced with U+FFFD; the default handler would throw.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string counted(int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

std::string CompareLine(std::string_view shown, std::string_view reference,
                        const std::optional<DelayStats>& interval, const Figures& totals) {
  std::string line = std::string(shown) + " vs " + std::string(reference) + " delay";
  if (interval) {
    line += " p50=" + tenth(interval->p50) + "ms p95=" + tenth(interval->p95) + "ms";
  } else {
    line += " p50=- p95=-";
  }
  line +=
      totals.dtsOffsetMs ? " offset=" + std::to_string(*totals.dtsOffsetMs) + "ms" : " offset=-";
  line += " missing=" + std::to_string(totals.onlyInReference) +
          " extra=" + std::to_string(totals.onlyInThis);
  return line;
}

std::string CompareEvent(std::string_view shown, std::string_view reference, double atMs,
                         const std::optional<DelayStats>& interval, const Figures& totals) {
  Json j = head("compare", shown, reference);
  j["at_ms"] = number(atMs);
  j["matched"] = totals.matched;
  j["only_in_reference"] = totals.onlyInReference;
  j["only_in_this"] = totals.onlyInThis;
  j["dts_offset_ms"] = offsetJson(totals.dtsOffsetMs);
  j["delay_ms"] = delayJson(interval);
  return dump(j);
}

std::string OnlyEvent(std::string_view shown, std::string_view reference, Side side, uint8_t type,
                      uint32_t dts) {
  // side is the one that had the frame: kReference means that the compared stream lacked it. The
  // stream and reference members keep their places either way.
  Json j = head(side == Side::kReference ? "only_in_reference" : "only_in_this", shown, reference);
  j["type"] = std::string(flv::TagTypeName(type));
  j["dts"] = dts;
  return dump(j);
}

std::string OffsetEvent(std::string_view shown, std::string_view reference,
                        const OffsetChange& change) {
  Json j = head("compare_offset", shown, reference);
  j["dts"] = change.dts;
  j["offset_ms"] = change.offsetMs;
  return dump(j);
}

std::string CompareObject(std::string_view reference, const Figures& f) {
  // Starts as an array so that a run without changes writes [] and not null.
  Json changes = Json::array();
  for (const OffsetChange& c : f.offsetChanges) {
    changes.push_back(Json{{"dts", c.dts}, {"offset_ms", c.offsetMs}});
  }
  return dump(Json{{"reference", std::string(reference)},
                   {"matched", f.matched},
                   {"only_in_reference", f.onlyInReference},
                   {"only_in_this", f.onlyInThis},
                   {"dts_offset_ms", offsetJson(f.dtsOffsetMs)},
                   {"dts_offset_changes", changes},
                   {"dts_offset_change_count", f.offsetChangeCount},
                   {"delay_ms", delayJson(f.delayMs)}});
}

std::vector<std::string> CompareSummaryLines(std::string_view shown, std::string_view reference,
                                             const Figures& f) {
  using analysis::SummaryRow;
  std::vector<std::string> out;
  out.push_back("compare " + std::string(shown) + " vs " + std::string(reference));
  out.push_back(SummaryRow("matched", {std::to_string(f.matched)}));
  out.push_back(SummaryRow("only in reference", {std::to_string(f.onlyInReference)}));
  out.push_back(SummaryRow("only in this", {std::to_string(f.onlyInThis)}));
  out.push_back(
      SummaryRow("dts offset ms", {f.dtsOffsetMs ? std::to_string(*f.dtsOffsetMs) : "-"}));
  out.push_back(SummaryRow("dts offset changes", {std::to_string(f.offsetChangeCount)}));
  if (f.delayMs) {
    // This row is the heading of the next one: the names sit in the cells, and the values follow
    // under an empty label.
    out.push_back(SummaryRow("delay ms", {"p50", "p95", "min", "max", "last"}));
    out.push_back(
        SummaryRow("", {tenth(f.delayMs->p50), tenth(f.delayMs->p95), tenth(f.delayMs->min),
                        tenth(f.delayMs->max), tenth(f.delayMs->last)}));
  } else {
    out.push_back(SummaryRow("delay ms", {"-"}));
  }
  return out;
}

std::vector<std::string> FailedCompareChecks(const std::vector<analysis::Check>& checks,
                                             std::string_view shown, const Figures& f) {
  std::vector<std::string> failed;
  for (const analysis::Check& c : checks) {
    std::string measured;
    // The limit is compared with the whole run's unrounded p95, and a p95 equal to it passes. With
    // a limit of 40, a p95 of 40.04 fails although the line shows 40.0.
    if (c.kind == analysis::Check::Kind::kDelay) {
      if (!f.delayMs) {
        measured = "no frame matched";
      } else if (f.delayMs->p95 > c.limit) {
        measured = "p95 " + tenth(f.delayMs->p95) + " ms";
      }
    } else if (c.kind == analysis::Check::Kind::kMissing) {
      if (double(f.onlyInReference) > c.limit) {
        measured = counted(f.onlyInReference, "frame missing", "frames missing");
      }
    }
    // measured stays empty for a check that passed or is of another kind.
    if (!measured.empty()) {
      failed.push_back("fail-on " + c.text + ": " + std::string(shown) + ": " + measured);
    }
  }
  return failed;
}

PairOutput::PairOutput(std::string shown, std::string reference, JsonOut* json)
    : shown_(std::move(shown)), reference_(std::move(reference)), json_(json) {}

// A match gets no line or event of its own; it shows in the interval's percentiles and in the
// histogram.
void PairOutput::matched(uint8_t, uint32_t, double delayMs) {
  interval_.add(delayMs);
  if (metrics_) CompareMetrics::Matched(*metrics_, delayMs);
}

void PairOutput::only(Side side, uint8_t type, uint32_t dts) {
  const bool missing = side == Side::kReference;
  if (metrics_) (missing ? CompareMetrics::Missing : CompareMetrics::Extra)(*metrics_);
  // The first ten such frames of an interval are logged and the eleventh is not. The metrics above
  // and the JSON event below have no such cap.
  if (listed_++ < kListedPerInterval) {
    log::Info("%s vs %s %s %s dts=%d", shown_, reference_, missing ? "missing" : "extra",
              flv::TagTypeName(type), int64_t(dts));
  }
  if (json_) json_->write(OnlyEvent(shown_, reference_, side, type, dts) + "\n");
}

void PairOutput::offsetChanged(const OffsetChange& change) {
  log::Info("%s vs %s offset=%dms from reference dts=%d", shown_, reference_, change.offsetMs,
            int64_t(change.dts));
  if (json_) json_->write(OffsetEvent(shown_, reference_, change) + "\n");
}

void PairOutput::interval(const Figures& totals, double atMs) {
  const std::optional<DelayStats> delays = interval_.stats();
  log::Info("%s", CompareLine(shown_, reference_, delays, totals));
  if (json_) json_->write(CompareEvent(shown_, reference_, atMs, delays, totals) + "\n");
  // Cleared only after the stats were taken and written. The said counts are set to the totals,
  // not to 0, for last to compare with.
  interval_ = {};
  listed_ = 0;
  missingSaid_ = totals.onlyInReference;
  extraSaid_ = totals.onlyInThis;
}

void PairOutput::last(const Figures& totals, double atMs) {
  // With 3 missing in the latest line and 3 now, no new extra and no frame matched since, nothing
  // is written. A change of offset alone does not bring a line either, as offsetChanged has
  // already reported it.
  if (interval_.stats() || totals.onlyInReference != missingSaid_ ||
      totals.onlyInThis != extraSaid_) {
    interval(totals, atMs);
  }
}

}  // namespace pacelens::compare
