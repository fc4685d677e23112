/*
 * Turns a comma-separated list of checks into Check records and later holds those records against
 * a finished summary. ParseFailOn cuts the list into items, matches each against fixed words or a
 * table of number prefixes, and hands the records over only once the whole list has parsed.
 * FailedChecks walks them in list order and builds a text of what was measured for each violated
 * one; a text left empty means the check passed. Each record keeps its item as written, so errors
 * and failures quote it back.
 */
#include "tools/pacelens/analysis/fail_on.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace pacelens::analysis {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Accepts s only when all of it is one plain decimal. from_chars stops at the first character it
// can't use, so "12x" yields 12 with ptr short of the end and is refused, as is "1e3", because the
// fixed format takes no exponent. It does read "inf" and "nan", hence the isfinite test.
std::optional<double> parseNumber(std::string_view s) {
  double v = 0;
  // from_chars would take a leading minus itself; refusing signs here keeps every parsed limit at
  // zero or above.
  if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string plural(int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// The checks of a number: the prefix before it, and the kind.
struct Limited {
  std::string_view prefix;
  Check::Kind kind;
};
// Each prefix includes its comparison sign, so none is the start of another: "ttff_p95>100"
// doesn't match "ttff>". The order of the rows therefore doesn't matter, and a new row should keep
// it that way.
constexpr Limited kLimited[] = {
    {"ttff>", Check::Kind::kTtff},        {"lag>", Check::Kind::kLag},
    {"fps<", Check::Kind::kFps},          {"e2e>", Check::Kind::kE2e},
    {"lost>", Check::Kind::kLost},        {"delay>", Check::Kind::kDelay},
    {"missing>", Check::Kind::kMissing},  {"failures>", Check::Kind::kFailures},
    {"ttff_p95>", Check::Kind::kTtffP95}, {"stall_ratio>", Check::Kind::kStallRatio},
};

const Limited* limitedCheck(std::string_view item) {
  for (const Limited& l : kLimited) {
    if (item.starts_with(l.prefix)) return &l;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> ParseFailOn(std::string_view list, std::vector<Check>& out) {
  std::vector<Check> checks;
  // The body runs at least once and again after each comma, so an empty list, "stall," and
  // "stall,,lag>5" all reach the empty check error rather than being skipped.
  while (true) {
    const size_t comma = list.find(',');
    const std::string_view item = trim(list.substr(0, comma));
    Check c;
    c.text = std::string(item);
    auto limited = [&](std::string_view prefix, Check::Kind kind) -> std::optional<std::string> {
      c.kind = kind;
      // The number isn't trimmed, only the item as a whole: "ttff>3000 " is accepted, "ttff> 3000"
      // is a bad number.
      auto v = parseNumber(item.substr(prefix.size()));
      if (!v) return "bad number in check \"" + c.text + "\"";
      c.limit = *v;
      return std::nullopt;
    };
    std::optional<std::string> err;
    if (item == "stall") {
      c.kind = Check::Kind::kStall;
    } else if (item == "anomaly") {
      c.kind = Check::Kind::kAnomaly;
    } else if (item.starts_with("anomaly:")) {
      // Both forms share one kind; the optional left empty by a bare "anomaly" is what makes
      // FailedChecks count every kind.
      c.kind = Check::Kind::kAnomaly;
      c.anomaly = AnomalyFromName(item.substr(8));
      if (!c.anomaly) err = "unknown anomaly kind in check \"" + c.text + "\"";
    } else if (const Limited* l = limitedCheck(item)) {
      err = limited(l->prefix, l->kind);
    } else if (item.empty()) {
      err = std::string("empty check");
    } else {
      err = "unknown check \"" + c.text + "\"";
    }
    if (err) return err;
    checks.push_back(std::move(c));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  out = std::move(checks);
  return std::nullopt;
}

std::string Figure(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  std::string s(buf);
  // 12.04 prints as "12.0" and becomes "12", while 12.5 stays. FailedChecks compares the unrounded
  // value, so 3000.04 against a limit of 3000 fails and is shown as "3000".
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s;
}

bool LoadCheck(const Check& check) {
  return check.kind == Check::Kind::kFailures || check.kind == Check::Kind::kTtffP95 ||
         check.kind == Check::Kind::kStallRatio;
}

std::vector<std::string> FailedChecks(const std::vector<Check>& checks, const Summary& s) {
  std::vector<std::string> failed;
  for (const Check& c : checks) {
    // Stays empty while the check passes. All limits are compared strictly, so a value equal to
    // its limit passes.
    std::string measured;
    switch (c.kind) {
      case Check::Kind::kStall: {
        const int64_t n = s.audio.stallCount + s.video.stallCount;
        if (n > 0) {
          measured = plural(n, "stall", "stalls") + ", longest " +
                     Figure(std::max(s.audio.stallLongestMs, s.video.stallLongestMs)) + " ms";
        }
        break;
      }
      case Check::Kind::kAnomaly: {
        int64_t n = 0;
        for (const TrackSummary* t : {&s.audio, &s.video}) {
          for (size_t k = 0; k < kAnomalyKinds; ++k) {
            if (!c.anomaly || *c.anomaly == AnomalyKind(k)) n += t->anomalies[k];
          }
        }
        if (n > 0) measured = plural(n, "anomaly", "anomalies");
        break;
      }
      case Check::Kind::kTtff:
        if (!s.firstKeyframeMs) {
          measured = "no video keyframe";
        } else if (*s.firstKeyframeMs > c.limit) {
          measured = "first keyframe at " + Figure(*s.firstKeyframeMs) + " ms";
        }
        break;
      case Check::Kind::kLag: {
        std::optional<double> largest;
        for (const TrackSummary* t : {&s.audio, &s.video}) {
          if (!t->lagMs) continue;
          // Lag can lie on either side of zero, so the larger magnitude counts: a min of -120 and
          // a max of 40 give 120. A track without lag is passed over, and only when both lack it
          // does the check fail as unmeasured.
          const double m = std::max(std::abs(t->lagMs->min), std::abs(t->lagMs->max));
          if (!largest || m > *largest) largest = m;
        }
        if (!largest) {
          measured = "no frames";
        } else if (*largest > c.limit) {
          measured = "largest lag " + Figure(*largest) + " ms";
        }
        break;
      }
      case Check::Kind::kFps:
        if (!s.video.fps) {
          measured = "no whole second of video";
        } else if (s.video.fps->mean < c.limit) {
          measured = "video fps " + Figure(s.video.fps->mean);
        }
        break;
      case Check::Kind::kE2e:
        // The latency can be absent even when the e2e figures exist, so both levels are tested
        // before p95 is read; the lost check needs the outer one only.
        if (!s.e2e || !s.e2e->latencyMs) {
          measured = "no probe-marked frames";
        } else if (s.e2e->latencyMs->p95 > c.limit) {
          measured = "p95 " + Figure(s.e2e->latencyMs->p95) + " ms";
        }
        break;
      case Check::Kind::kLost:
        if (!s.e2e) {
          measured = "no probe-marked frames";
        } else if (double(s.e2e->lost) > c.limit) {
          measured = plural(s.e2e->lost, "frame lost", "frames lost");
        }
        break;
      case Check::Kind::kDelay:
      case Check::Kind::kMissing:
        // A Summary holds no figure for these or for the load kinds below, so any such check
        // passed in is reported as violated whatever its limit.
        measured = "no comparison (--compare)";
        break;
      case Check::Kind::kFailures:
      case Check::Kind::kTtffP95:
      case Check::Kind::kStallRatio:
        measured = "measured with --load only";
        break;
    }
    if (!measured.empty()) failed.push_back("fail-on " + c.text + ": " + measured);
  }
  return failed;
}

}  // namespace pacelens::analysis
