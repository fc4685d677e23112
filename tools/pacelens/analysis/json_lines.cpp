/*
 * Writes analysis events and summaries as JSON text, gathered in one string buffer until the
 * caller takes or clears it. Less frequent events are built as ordered JSON objects, whose members
 * come out in the order they were added, and are serialised by line(). Packet and rate events are
 * appended to the same buffer piece by piece, with the stream's name already encoded by setStream.
 * Both ways round milliseconds with round3, so equal times read alike on every line. SanitizeUrl
 * stands apart from the buffer: it masks a URL for display, and callers apply it before handing
 * the text over.
 */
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
  // A tiny negative such as -0.0004 rounds to -0.0, which compares equal to 0 and is replaced by a
  // plain zero; without that, it would print with a minus sign.
  const double r = std::round(v * 1000) / 1000;
  return r == 0 ? 0 : r;
}

// JSON has no spelling for NaN or infinity, so such a value becomes null.
Json number(double v) { return std::isfinite(v) ? Json(round3(v)) : Json(nullptr); }

// An absent value becomes null, so the key stays on the line and readers find the same members
// each time. Floating-point values pass through number() for rounding; other types are taken as
// they are.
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
  // Every kind gets a key, including those with a count of zero, so a reader needn't test for
  // presence.
  Json anomalies = Json::object();
  for (size_t i = 0; i < kAnomalyKinds; ++i)
    anomalies[AnomalyName(AnomalyKind(i))] = t.anomalies[i];
  Json lag = nullptr;
  if (t.lagMs)
    lag = Json{{"min", number(t.lagMs->min)},
               {"max", number(t.lagMs->max)},
               {"last", number(t.lagMs->last)}};
  // nlohmann-json reads a braced list as an object when every element is a pair that starts with a
  // string, and as an array otherwise. Keep each entry below in that shape.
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

Json e2eJson(const E2eSummary& e) {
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

// The summary's fields after head (the event, and the stream when named).
Json summaryJson(Json j, const Summary& s, std::string_view end, int exitStatus) {
  // j already holds the event and perhaps the stream and role; appending to it keeps those fields
  // at the front of the line.
  Json phases = Json::object();
  for (const auto& [name, at] : s.phases) phases[name] = number(at);
  j["end"] = std::string(end);
  j["exit_status"] = exitStatus;
  j["duration_ms"] = number(s.durationMs);
  j["phases"] = phases;
  j["first_packet_ms"] = optional(s.firstPacketMs);
  j["first_audio_ms"] = optional(s.firstAudioMs);
  j["first_video_ms"] = optional(s.firstVideoMs);
  j["first_keyframe_ms"] = optional(s.firstKeyframeMs);
  j["audio"] = trackJson(s.audio);
  j["video"] = trackJson(s.video);
  // Unlike the optional times above, this member is left out altogether when there are no figures,
  // not set to null.
  if (s.e2e) j["e2e"] = e2eJson(*s.e2e);
  return j;
}

// The first fields of a line: the event, and the stream when the lines name it.
Json head(const char* event, const std::string& stream) {
  Json j{{"event", event}};
  if (!stream.empty()) j["stream"] = stream;
  return j;
}

// start and summary also say which side of the run the stream is.
Json roleHead(const char* event, const std::string& stream, const std::string& role) {
  Json j = head(event, stream);
  if (!role.empty()) j["role"] = role;
  return j;
}

void line(std::string& out, const Json& j) {
  // An indent of -1 gives compact output, and line feeds inside strings are escaped, so the one
  // added below is the only raw one and ends the record. The replace handler puts U+FFFD in place
  // of invalid UTF-8, where the default would throw.
  out += j.dump(-1, ' ', false, Json::error_handler_t::replace);
  out += '\n';
}

template <typename T>
void appendInt(std::string& out, T v) {
  // The longest 64-bit integer takes 20 characters, sign included, so the conversion has room to
  // spare.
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
  // Rounding first also removes a negative zero, which to_chars would write as "-0.000".
  v = round3(v);
  char buf[48];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  // Three decimals are always written, then cut back: 12.5 goes from "12.500" to "12.5", and 40
  // from "40.000" to "40." and then "40". The point stops the loop, so zeros of the whole part, as
  // in 40, survive.
  char* end = res.ptr;
  while (end[-1] == '0') --end;
  if (end[-1] == '.') --end;
  out.append(buf, end);
}

}  // namespace

void JsonLines::setStream(std::string_view stream, std::string_view role) {
  stream_ = std::string(stream);
  role_ = std::string(role);
  // Encoded and escaped once here, so that packet() and rate() only copy it. Until this is called
  // the field is empty and their lines carry no stream. Call it before start() if the first line
  // is to carry the name too.
  streamField_ =
      ",\"stream\":" + Json(stream_).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void JsonLines::start(std::string_view url, std::string_view transport) {
  Json j = roleHead("start", stream_, role_);
  j["version"] = kJsonVersion;
  j["url"] = std::string(url);
  j["transport"] = std::string(transport);
  line(buf_, j);
}

void JsonLines::phase(std::string_view name, double atMs) {
  Json j = head("phase", stream_);
  j["name"] = std::string(name);
  j["at_ms"] = number(atMs);
  line(buf_, j);
}

// Every text here is one of our own names (type, codec): no escaping needed.
void JsonLines::packet(const PacketEvent& e) {
  std::string& o = buf_;
  o += R"({"event":"packet")";
  o += streamField_;
  o += R"(,"type":")";
  o += e.type;
  o += R"(","dts":)";
  appendInt(o, e.dts);
  o += R"(,"pts":)";
  appendInt(o, e.pts);
  o += R"(,"size":)";
  appendInt(o, e.size);
  // Each literal also opens the next key, so the two must stay identical after the boolean.
  o += e.keyframe ? R"(,"keyframe":true,"arrival_ms":)" : R"(,"keyframe":false,"arrival_ms":)";
  appendMs(o, e.arrivalMs);
  o += R"(,"lag_ms":)";
  // lag_ms is always present, as null when unknown, whereas codec, track and seq below are left
  // out when they have no value.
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
  // The sequence number decides whether the pair appears: with seq but no measured age, e2e_ms is
  // written as null.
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
  o += R"({"event":"rate")";
  o += streamField_;
  o += R"(,"track":")";
  o += TrackName(e.track);
  o += R"(","fps":)";
  appendInt(o, e.fps);
  o += R"(,"bitrate":)";
  appendInt(o, e.bitrate);
  o += "}\n";
}

void JsonLines::stall(const StallEvent& e) {
  Json j = head("stall", stream_);
  j["track"] = TrackName(e.track);
  j["at_ms"] = number(e.atMs);
  j["gap_ms"] = number(e.gapMs);
  line(buf_, j);
}

void JsonLines::anomaly(const AnomalyEvent& e) {
  Json j = head("anomaly", stream_);
  j["kind"] = AnomalyName(e.kind);
  j["track"] = TrackName(e.track);
  j["dts"] = e.dts;
  // The previous dts is always on the line, null if there was none; pts and skew_ms appear only
  // when the event has them.
  j["prev_dts"] = optional(e.prevDts);
  if (e.pts) j["pts"] = *e.pts;
  if (e.skewMs) j["skew_ms"] = number(*e.skewMs);
  line(buf_, j);
}

void JsonLines::dtsOffset(const DtsOffsetEvent& e) {
  Json j = head("dts_offset", stream_);
  j["seq"] = e.seq;
  j["dts"] = e.dts;
  j["offset_ms"] = e.offsetMs;
  line(buf_, j);
}

void JsonLines::summary(const Summary& s, std::string_view end, int exitStatus) {
  summary(s, end, exitStatus, {});
}

void JsonLines::summary(const Summary& s, std::string_view end, int exitStatus,
                        const std::vector<std::pair<std::string, std::string>>& more) {
  Json j = summaryJson(roleHead("summary", stream_, role_), s, end, exitStatus);
  // Each value is parsed so that it nests as JSON and not as a quoted string. A key that is
  // already in the summary replaces that member's value.
  for (const auto& [key, value] : more) j[key] = Json::parse(value, nullptr, false);
  line(buf_, j);
}

void JsonLines::publishSummary(const PublishSummary& s, std::string_view end, int exitStatus) {
  Json j = roleHead("summary", stream_, role_);
  j["end"] = std::string(end);
  j["exit_status"] = exitStatus;
  j["duration_ms"] = number(s.durationMs);
  j["tags"] = s.tags;
  j["video_frames"] = s.videoFrames;
  j["bytes"] = s.bytes;
  // With no tags sent there are no send times to describe, so null is written rather than a row of
  // zeros.
  j["send_lag_us"] = s.tags == 0 ? Json(nullptr)
                                 : Json{{"p50", s.sendLagUs.p50},
                                        {"p99", s.sendLagUs.p99},
                                        {"max", s.sendLagUs.max},
                                        {"mean", number(s.sendLagUs.mean)}};
  line(buf_, j);
}

std::string JsonLines::take() {
  std::string out;
  // Swapping hands the text over without copying it and leaves the buffer empty; unlike clear(),
  // it also gives up the buffer's storage.
  out.swap(buf_);
  return out;
}

std::string SummaryJson(const Summary& s, std::string_view end, int exitStatus) {
  return summaryJson(Json{{"event", "summary"}}, s, end, exitStatus)
      .dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string SanitizeUrl(std::string_view url) {
  // The fragment goes first, so that a "?" or "&" inside it can't be taken for part of the query.
  // With no "#", find gives npos and the whole URL is kept.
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
  // Separators and names are kept and values masked: "key=abc&x&&y=" becomes "key=*&*&&y=*". An
  // empty parameter adds nothing, yet its "&" remains.
  while (true) {
    const size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    // Splitting at the first "=" puts everything after it under the mask, so "k=a=b" gives "k=*".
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
