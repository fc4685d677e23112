#include "tools/pacelens/analysis/json_lines.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/analysis/timeline.h"

namespace pacelens::analysis {
namespace {

using nlohmann::json;
using test::aacFrame;
using test::aacHeader;
using test::avcFrame;
using test::avcHeader;
using test::packet;

// Every line parsed with a real parser; a line that does not parse fails the test.
std::vector<json> parseLines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_TRUE(json::accept(line)) << line;
    out.push_back(json::parse(line, nullptr, false));
  }
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  return out;
}

std::vector<json> eventsOf(const std::vector<json>& lines, const std::string& name) {
  std::vector<json> out;
  for (const json& j : lines) {
    if (j.value("event", "") == name) out.push_back(j);
  }
  return out;
}

// A whole run: start, phases, packets of each type, a rate line, a stall, anomalies and the
// summary, parsed back line by line.
TEST(JsonLines, WholeRunParsesBack) {
  JsonLines out;
  Analysis a({}, &out);
  out.start(SanitizeUrl("rtmp://user:pw@host/live/s?key=abc"), "rtmp");
  a.phase("resolve", 0.1234);
  a.phase("play_start", 12.5);
  a.packet(packet(18, 0, {0x02, 0x00}), 13.0);
  a.packet(packet(9, 0, avcHeader()), 13.25);
  a.packet(packet(8, 0, aacHeader()), 13.5);
  a.packet(packet(9, 0, avcFrame(true, 80)), 14.0);
  a.packet(packet(8, 0, aacFrame()), 14.5);
  a.packet(packet(9, 40, avcFrame(false)), 40.0);
  a.packet(packet(9, 1040, avcFrame(false)), 3040.75);  // closes the window; stalls
  a.packet(packet(9, 1020, avcFrame(false)), 3041);     // steps back
  a.packet(packet(200, 7, {}), 3042);
  a.finish(3100, false);
  out.summary(a.summary(), "ended_by_server", 0);

  const std::vector<json> lines = parseLines(out.take());
  EXPECT_TRUE(out.empty());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), json::parse(R"({"event":"start","version":1,
      "url":"rtmp://host/live/s?key=*","transport":"rtmp"})"));
  EXPECT_EQ(lines.back()["event"], "summary");
  EXPECT_EQ(eventsOf(lines, "summary").size(), 1u);

  const auto phases = eventsOf(lines, "phase");
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_EQ(phases[0], json::parse(R"({"event":"phase","name":"resolve","at_ms":0.123})"));

  const auto packets = eventsOf(lines, "packet");
  ASSERT_EQ(packets.size(), 9u);
  EXPECT_EQ(packets[0], json::parse(R"({"event":"packet","type":"metadata","dts":0,"pts":0,
      "size":2,"keyframe":false,"arrival_ms":13,"lag_ms":null})"));
  EXPECT_EQ(packets[1]["codec"], "AVC");  // a sequence header: no lag
  EXPECT_TRUE(packets[1]["lag_ms"].is_null());
  EXPECT_EQ(packets[3], json::parse(R"({"event":"packet","type":"video","dts":0,"pts":80,
      "size":20,"keyframe":true,"arrival_ms":14,"lag_ms":0,"codec":"AVC"})"));
  EXPECT_EQ(packets[4]["codec"], "AAC");
  EXPECT_EQ(packets[4]["arrival_ms"], 14.5);
  EXPECT_EQ(packets[6]["arrival_ms"], 3040.75);
  EXPECT_EQ(packets[6]["lag_ms"], 3026.75 - 1040);
  EXPECT_EQ(packets[8]["type"], "unknown");
  EXPECT_FALSE(packets[8].contains("codec"));

  const auto rates = eventsOf(lines, "rate");
  ASSERT_EQ(rates.size(), 1u);  // header 0 and frame 0 count as "not set"; 40..1040
  EXPECT_EQ(rates[0], json::parse(R"({"event":"rate","track":"video","fps":3,"bitrate":400})"));

  const auto stalls = eventsOf(lines, "stall");
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stalls[0],
            json::parse(R"({"event":"stall","track":"video","at_ms":40,"gap_ms":3000.75})"));

  // Audio stayed at 0 while video reached 1040: skewed, with video leading.
  const auto anomalies = eventsOf(lines, "anomaly");
  ASSERT_EQ(anomalies.size(), 2u);
  EXPECT_EQ(anomalies[0], json::parse(R"({"event":"anomaly","kind":"av_skew",
      "track":"video","dts":1040,"prev_dts":40,"skew_ms":1040})"));
  EXPECT_EQ(anomalies[1], json::parse(R"({"event":"anomaly","kind":"dts_backwards",
      "track":"video","dts":1020,"prev_dts":1040})"));

  const json& s = lines.back();
  EXPECT_EQ(s["end"], "ended_by_server");
  EXPECT_EQ(s["exit_status"], 0);
  EXPECT_EQ(s["duration_ms"], 3100);
  EXPECT_EQ(s["phases"], json::parse(R"({"resolve":0.123,"play_start":12.5})"));
  EXPECT_EQ(s["first_packet_ms"], 13);
  EXPECT_EQ(s["first_audio_ms"], 14.5);
  EXPECT_EQ(s["first_video_ms"], 14);
  EXPECT_EQ(s["first_keyframe_ms"], 14);
  const json& v = s["video"];
  EXPECT_EQ(v["count"], 5);
  EXPECT_EQ(v["bytes"], 10 + 4 * 20);
  EXPECT_EQ(v["fps"], json::parse(R"({"mean":2,"min":2,"max":2})"));  // 0 and 40 in second 0
  EXPECT_EQ(v["bitrate"]["mean"], 2 * 20 * 8);
  EXPECT_TRUE(v["keyframe_interval_ms"].is_null());
  EXPECT_EQ(v["burst_ms"], 40);
  EXPECT_EQ(v["stalls"], json::parse(R"({"count":1,"total_ms":3000.75,"longest_ms":3000.75})"));
  EXPECT_EQ(v["anomalies"]["dts_backwards"], 1);
  EXPECT_EQ(v["anomalies"]["av_skew"], 1);
  EXPECT_EQ(v["anomalies"].size(), kAnomalyKinds);
  EXPECT_TRUE(v["lag_ms"]["min"].is_number());
  EXPECT_TRUE(v["jitter_ms"].is_number());
  EXPECT_TRUE(v["speed"].is_number());
  const json& au = s["audio"];
  EXPECT_EQ(au["count"], 2);
  EXPECT_TRUE(au["fps"].is_null());    // no whole second
  EXPECT_TRUE(au["speed"].is_null());  // one frame: no wall time
  EXPECT_EQ(au["lag_ms"], json::parse(R"({"min":0,"max":0,"last":0})"));
}

// Texts from the command line are escaped; numbers never print as "-0" or with more than
// three decimals.
TEST(JsonLines, EscapesAndNumbers) {
  JsonLines out;
  out.start("http://h/a\"b\\c\x01\xff.flv", "http");
  PacketEvent e;
  e.type = "audio";
  e.dts = 4294967295u;
  e.pts = -40;
  e.arrivalMs = 1.23456;
  e.lagMs = -0.0001;
  out.packet(e);
  const std::vector<json> lines = parseLines(out.take());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["url"], "http://h/a\"b\\c\x01\xef\xbf\xbd.flv");
  EXPECT_EQ(lines[1]["dts"], 4294967295u);
  EXPECT_EQ(lines[1]["pts"], -40);
  EXPECT_EQ(lines[1]["arrival_ms"], 1.235);
  EXPECT_EQ(lines[1]["lag_ms"].dump(), "0");
}

// An empty run (could not start) still gives a whole summary.
TEST(JsonLines, SummaryOfNothing) {
  Analysis a;
  a.phase("resolve", 1);
  a.finish(30000, true);
  const json s = json::parse(SummaryJson(a.summary(), "could_not_start", 1));
  EXPECT_EQ(s["exit_status"], 1);
  EXPECT_TRUE(s["first_packet_ms"].is_null());
  EXPECT_EQ(s["audio"]["count"], 0);
  EXPECT_EQ(s["video"]["stalls"]["count"], 0);
}

TEST(SanitizeUrl, DropsUserinfoAndQueryValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"rtmp://host/live/stream", "rtmp://host/live/stream"},
      {"rtmp://user:secret@host:1935/live/s", "rtmp://host:1935/live/s"},
      {"http://a@b@host/x.flv", "http://host/x.flv"},
      {"http://host/x.flv?key=abc&sign=1&t=", "http://host/x.flv?key=*&sign=*&t=*"},
      {"ws://host/x.flv?secret", "ws://host/x.flv?*"},
      {"https://host/x.flv?a=1&&b=2#frag", "https://host/x.flv?a=*&&b=*"},
      {"kmp://host:1/live/s?", "kmp://host:1/live/s?"},
      {"rtmp://host/live/s?#f", "rtmp://host/live/s?"},
      {"rtmp://host/app/a@b", "rtmp://host/app/a@b"},  // an "@" in the path is not userinfo
      {"rtmp://host?k=v@x", "rtmp://host?k=*"},
      {"not a url", "not a url"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeUrl(in), want) << in;
}

// A probe-marked frame adds its counter and age; the summary its e2e object. The same
// run without marks has neither.
TEST(JsonLines, ProbeMarkedFrames) {
  constexpr uint64_t kSend = 1765873232000000;
  for (bool marked : {true, false}) {
    SCOPED_TRACE(marked);
    JsonLines out;
    Analysis a({}, &out);
    a.packet(packet(9, 0, avcHeader()), 1);
    for (uint64_t seq : {0, 1, 3}) {
      a.packet(packet(9, uint32_t(1000 + seq * 40),
                      marked ? test::markedAvcFrame(seq == 0, kSend + seq * 40000, seq)
                             : avcFrame(seq == 0)),
               double(10 + seq * 40), kSend + seq * 40000 + 12500);
    }
    a.finish(200, false);
    out.summary(a.summary(), "ended_by_server", 0);
    const std::vector<json> lines = parseLines(out.take());
    const std::vector<json> packets = eventsOf(lines, "packet");
    ASSERT_EQ(packets.size(), 4u);
    const json summary = eventsOf(lines, "summary").at(0);
    if (!marked) {
      for (const json& p : packets) EXPECT_FALSE(p.contains("seq") || p.contains("e2e_ms"));
      EXPECT_FALSE(summary.contains("e2e"));
      EXPECT_TRUE(eventsOf(lines, "dts_offset").empty());
      continue;
    }
    EXPECT_FALSE(packets[0].contains("seq"));
    EXPECT_EQ(packets[3]["seq"], 3);
    EXPECT_EQ(packets[3]["e2e_ms"], 12.5);
    const std::vector<json> offsets = eventsOf(lines, "dts_offset");
    ASSERT_EQ(offsets.size(), 1u);
    EXPECT_EQ(offsets[0]["offset_ms"], 1000);
    const json& e = summary["e2e"];
    EXPECT_EQ(e["frames"], 3);
    EXPECT_EQ(e["lost"], 1);
    EXPECT_EQ(e["duplicated"], 0);
    EXPECT_EQ(e["reordered"], 0);
    EXPECT_EQ(e["dts_offset_ms"], 1000);
    EXPECT_EQ(e["join_seq"], 0);
    EXPECT_EQ(e["join_behind_frames"], 0);
    for (const char* k : {"min", "p50", "p95", "p99", "max", "mean"}) {
      EXPECT_EQ(e["latency_ms"][k], 12.5) << k;
    }
  }
}

}  // namespace
}  // namespace pacelens::analysis

namespace pacelens::analysis {
namespace {

// Every kind of line, from a timeline with a marked frame, a stall and anomalies.
std::string everyKindOfLine(JsonLines& out) {
  constexpr uint64_t kSend = 1765873232000000;
  Analysis a({}, &out);
  out.start("http://h/a\"b.flv", "http");
  a.phase("play_start", 1);
  a.packet(packet(9, 0, avcHeader()), 2);
  a.packet(packet(9, 0, test::markedAvcFrame(true, kSend, 0)), 3, kSend + 2000);
  a.packet(packet(8, 0, aacFrame()), 4);
  a.packet(packet(9, 1040, avcFrame(false)), 3040);  // a rate line, a stall, a skew
  a.packet(packet(9, 1020, avcFrame(false)), 3041);  // steps back
  a.finish(3100, false);
  out.summary(a.summary(), "ended_by_server", 0);
  return out.take();
}

// A named stream (a run of many plays): every line carries "stream" right after the
// event, start and summary carry the role, and the rest of each line is the unnamed one.
TEST(JsonLines, NamedLinesCarryTheirStream) {
  const std::string shown = "http://h/a\"b.flv";  // the hand-written lines escape it too
  JsonLines plain, named;
  named.setStream(shown, "play");
  const std::vector<json> want = parseLines(everyKindOfLine(plain));
  const std::string text = everyKindOfLine(named);
  const std::vector<json> got = parseLines(text);
  ASSERT_EQ(got.size(), want.size());
  std::istringstream raw(text);
  std::set<std::string> events;
  for (size_t i = 0; i < got.size(); ++i) {
    std::string line;
    std::getline(raw, line);
    json j = got[i];
    const std::string event = j["event"];
    events.insert(event);
    EXPECT_EQ(line.rfind("{\"event\":\"" + event + "\",\"stream\":", 0), 0u) << line;
    EXPECT_EQ(j["stream"], shown) << line;
    j.erase("stream");
    if (event == "start" || event == "summary") {
      EXPECT_EQ(j["role"], "play") << line;
      j.erase("role");
    }
    EXPECT_EQ(j, want[i]);
  }
  EXPECT_EQ(events, (std::set<std::string>{"start", "phase", "packet", "rate", "stall", "anomaly",
                                           "dts_offset", "summary"}));
}

// The publisher's summary: what it sent and how late, with its stream and role.
TEST(JsonLines, PublisherSummary) {
  JsonLines out;
  out.setStream("rtmp://h/live/s?key=*", "publish");
  PublishSummary s;
  s.durationMs = 10000.4;
  s.tags = 681;
  s.videoFrames = 250;
  s.bytes = 1309867;
  s.sendLagUs = {60, 280, 412, 71.25};
  out.publishSummary(s, "limit_reached", 0);
  out.publishSummary({}, "could_not_start", 1);
  const std::vector<json> lines = parseLines(out.take());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], json::parse(R"({"event":"summary","stream":"rtmp://h/live/s?key=*",
      "role":"publish","end":"limit_reached","exit_status":0,"duration_ms":10000.4,"tags":681,
      "video_frames":250,"bytes":1309867,
      "send_lag_us":{"p50":60,"p99":280,"max":412,"mean":71.25}})"));
  EXPECT_TRUE(lines[1]["send_lag_us"].is_null());  // nothing sent
  EXPECT_EQ(lines[1]["exit_status"], 1);
}

}  // namespace
}  // namespace pacelens::analysis
