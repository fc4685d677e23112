#include "tools/pacelens/analysis/json_lines.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace pacelens::analysis {

namespace {

using Json = nlohmann::ordered_json;

// Milliseconds to three decimals (a microsecond): what the clock gives is no finer.
// Never "-0".
double round3(double v) {
  const double r = std::round(v * 1000) / 1000;
  return r == 0 ? 0 : r;
}

Json number(double v) { return std::isfinite(v) ? Json(round3(v)) : Json(nullptr); }

template <typename T>
Json optional(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_floating_point_v<T>) {
    return number(*v);
  } else {
    return Json(*v);
  }
}

Json minMeanMax(const std::optional<MinMeanMax>& v) {
  if (!v) return nullptr;
  return Json{{"mean", number(v->mean)}, {"min", number(v->min)}, {"max", number(v->max)}};
}

Json trackJson(const TrackSummary& t) {
  Json anomalies = Json::object();
  for (size_t i = 0; i < kAnomalyKinds; ++i)
    anomalies[AnomalyName(AnomalyKind(i))] = t.anomalies[i];
  Json lag = nullptr;
  if (t.lagMs)
    lag = Json{{"min", number(t.lagMs->min)},
               {"max", number(t.lagMs->max)},
               {"last", number(t.lagMs->last)}};
  return Json{
      {"count", t.count},
      {"bytes", t.bytes},
      {"frames", t.frames},
      {"fps", minMeanMax(t.fps)},
      {"bitrate", minMeanMax(t.bitrate)},
      {"keyframe_interval_ms", t.keyframeIntervalMs
                                   ? Json{{"min", number(t.keyframeIntervalMs->min)},
                                          {"mean", number(t.keyframeIntervalMs->mean)},
                                          {"max", number(t.keyframeIntervalMs->max)}}
                                   : Json(nullptr)},
      {"burst_ms", optional(t.burstMs)},
      {"speed", optional(t.speed)},
      {"lag_ms", lag},
      {"jitter_ms", optional(t.jitterMs)},
      {"stalls",
       {{"count", t.stallCount},
        {"total_ms", number(t.stallTotalMs)},
        {"longest_ms", number(t.stallLongestMs)}}},
      {"anomalies", anomalies},
  };
}

void line(std::string& out, const Json& j) {
  out += j.dump(-1, ' ', false, Json::error_handler_t::replace);
  out += '\n';
}

template <typename T>
void appendInt(std::string& out, T v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// A time in milliseconds, to three decimals without trailing zeros.
void appendMs(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  v = round3(v);
  char buf[48];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  char* end = res.ptr;
  while (end[-1] == '0') --end;
  if (end[-1] == '.') --end;
  out.append(buf, end);
}

}  // namespace

void JsonLines::start(std::string_view url, std::string_view transport) {
  line(buf_, Json{{"event", "start"},
                  {"version", kJsonVersion},
                  {"url", std::string(url)},
                  {"transport", std::string(transport)}});
}

void JsonLines::phase(std::string_view name, double atMs) {
  line(buf_, Json{{"event", "phase"}, {"name", std::string(name)}, {"at_ms", number(atMs)}});
}

// Every text here is one of our own names (type, codec): no escaping needed.
void JsonLines::packet(const PacketEvent& e) {
  std::string& o = buf_;
  o += R"({"event":"packet","type":")";
  o += e.type;
  o += R"(","dts":)";
  appendInt(o, e.dts);
  o += R"(,"pts":)";
  appendInt(o, e.pts);
  o += R"(,"size":)";
  appendInt(o, e.size);
  o += e.keyframe ? R"(,"keyframe":true,"arrival_ms":)" : R"(,"keyframe":false,"arrival_ms":)";
  appendMs(o, e.arrivalMs);
  o += R"(,"lag_ms":)";
  if (e.lagMs) {
    appendMs(o, *e.lagMs);
  } else {
    o += "null";
  }
  if (!e.codec.empty()) {
    o += R"(,"codec":")";
    o += e.codec;
    o += '"';
  }
  if (e.track >= 0) {
    o += R"(,"track":)";
    appendInt(o, e.track);
  }
  if (e.seq) {
    o += R"(,"seq":)";
    appendInt(o, *e.seq);
    o += R"(,"e2e_ms":)";
    if (e.e2eMs) {
      appendMs(o, *e.e2eMs);
    } else {
      o += "null";
    }
  }
  o += "}\n";
}

// Two a second of media: by hand as well.
void JsonLines::rate(const RateEvent& e) {
  std::string& o = buf_;
  o += R"({"event":"rate","track":")";
  o += TrackName(e.track);
  o += R"(","fps":)";
  appendInt(o, e.fps);
  o += R"(,"bitrate":)";
  appendInt(o, e.bitrate);
  o += "}\n";
}

void JsonLines::stall(const StallEvent& e) {
  line(buf_, Json{{"event", "stall"},
                  {"track", TrackName(e.track)},
                  {"at_ms", number(e.atMs)},
                  {"gap_ms", number(e.gapMs)}});
}

void JsonLines::anomaly(const AnomalyEvent& e) {
  Json j{{"event", "anomaly"},
         {"kind", AnomalyName(e.kind)},
         {"track", TrackName(e.track)},
         {"dts", e.dts},
         {"prev_dts", optional(e.prevDts)}};
  if (e.pts) j["pts"] = *e.pts;
  if (e.skewMs) j["skew_ms"] = number(*e.skewMs);
  line(buf_, j);
}

void JsonLines::dtsOffset(const DtsOffsetEvent& e) {
  line(buf_,
       Json{{"event", "dts_offset"}, {"seq", e.seq}, {"dts", e.dts}, {"offset_ms", e.offsetMs}});
}

void JsonLines::summary(const Summary& s, std::string_view end, int exitStatus) {
  buf_ += SummaryJson(s, end, exitStatus);
  buf_ += '\n';
}

std::string JsonLines::take() {
  std::string out;
  out.swap(buf_);
  return out;
}

static Json e2eJson(const E2eSummary& e) {
  Json latency = nullptr;
  if (e.latencyMs) {
    const LatencyStats& l = *e.latencyMs;
    latency = Json{{"min", number(l.min)}, {"p50", number(l.p50)}, {"p95", number(l.p95)},
                   {"p99", number(l.p99)}, {"max", number(l.max)}, {"mean", number(l.mean)}};
  }
  return Json{{"frames", e.frames},         {"lost", e.lost},
              {"duplicated", e.duplicated}, {"reordered", e.reordered},
              {"latency_ms", latency},      {"dts_offset_ms", e.dtsOffsetMs},
              {"join_seq", e.joinSeq},      {"join_behind_frames", optional(e.joinBehindFrames)}};
}

std::string SummaryJson(const Summary& s, std::string_view end, int exitStatus) {
  Json phases = Json::object();
  for (const auto& [name, at] : s.phases) phases[name] = number(at);
  Json j{
      {"event", "summary"},
      {"end", std::string(end)},
      {"exit_status", exitStatus},
      {"duration_ms", number(s.durationMs)},
      {"phases", phases},
      {"first_packet_ms", optional(s.firstPacketMs)},
      {"first_audio_ms", optional(s.firstAudioMs)},
      {"first_video_ms", optional(s.firstVideoMs)},
      {"first_keyframe_ms", optional(s.firstKeyframeMs)},
      {"audio", trackJson(s.audio)},
      {"video", trackJson(s.video)},
  };
  if (s.e2e) j["e2e"] = e2eJson(*s.e2e);
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string SanitizeUrl(std::string_view url) {
  std::string_view rest = url.substr(0, url.find('#'));
  std::string out;
  out.reserve(rest.size());
  // scheme "://" authority: drop everything up to the authority's last "@".
  const size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos && rest.find_first_of("/?") >= scheme) {
    out.append(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  }
  const size_t q = rest.find('?');
  out.append(rest.substr(0, q));
  if (q == std::string_view::npos) return out;
  out += '?';
  std::string_view query = rest.substr(q + 1);
  bool first = true;
  while (true) {
    const size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos) {
      out.append(param.substr(0, eq + 1));
      out += '*';
    } else if (!param.empty()) {
      out += '*';
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

double RoundMs(double ms) { return round3(ms); }

}  // namespace pacelens::analysis
