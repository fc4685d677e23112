// The analysis as JSON Lines: one object per line, each with an "event" field. The lines
// gather in a buffer that the entry writes out (take()) when it suits the transport.
//
//   {"event":"start","version":1,"url":"rtmp://host/live/s?key=*","transport":"rtmp"}
//   {"event":"phase","name":"connect","at_ms":1.25}
//   {"event":"packet","type":"video","dts":40,"pts":80,"size":1234,"keyframe":false,
//    "arrival_ms":95.1,"lag_ms":-2.5,"codec":"AVC"}
//   {"event":"rate","track":"video","fps":26,"bitrate":812345}
//   {"event":"stall","track":"video","at_ms":2010.4,"gap_ms":2003.9}
//   {"event":"anomaly","kind":"dts_jump","track":"audio","dts":9000,"prev_dts":1000}
//   {"event":"dts_offset","seq":250,"dts":0,"offset_ms":-10000}   probe-marked streams
//
// A frame with the probe mark adds "seq" and "e2e_ms" to its packet line, and the summary
// of a probe-marked stream has an "e2e" object (frames, lost, duplicated, reordered,
// latency_ms {min, p50, p95, p99, max, mean}, dts_offset_ms, join_seq,
// join_behind_frames). An unmarked stream's lines have none of these.
//   {"event":"summary",...}  exactly one, the last line
//
// In a run of many streams (pacelens --publish) every line names its stream, right after
// the event, and start and summary its role: "play", or "publish" for the publisher,
// whose summary holds what it sent:
//   {"event":"packet","stream":"http://127.0.0.1:8935/live/s.flv","type":"video",...}
//   {"event":"summary","stream":"rtmp://127.0.0.1/live/s","role":"publish","end":...,
//    "exit_status":0,"duration_ms":10110.4,"tags":684,"video_frames":251,"bytes":1320930,
//    "send_lag_us":{"p50":290,"p99":920,"max":1181,"mean":288.5}}
//
// The packet and rate lines are written by hand (they are the hot path); every other
// line by nlohmann-json. Times are milliseconds with at most three decimals.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/pacelens/analysis/analysis.h"

namespace pacelens::analysis {

// The version in the start event. A change that breaks a reader of the lines raises it.
inline constexpr int kJsonVersion = 1;

// What a publisher sent, for its summary line.
struct PublishSummary {
  double durationMs = 0;
  uint64_t tags = 0;
  uint64_t videoFrames = 0;
  uint64_t bytes = 0;  // tag bodies
  // Each tag's send time minus its due time, in microseconds.
  struct {
    int64_t p50 = 0, p99 = 0, max = 0;
    double mean = 0;
  } sendLagUs;
};

class JsonLines : public Sink {
 public:
  // Every line from now on names the stream (sanitised), and start and summary its role
  // ("play" or "publish").
  void setStream(std::string_view stream, std::string_view role);
  // The first line. url should be sanitised (SanitizeUrl) by the caller.
  void start(std::string_view url, std::string_view transport);
  void phase(std::string_view name, double atMs) override;
  void packet(const PacketEvent& e) override;
  void rate(const RateEvent& e) override;
  void stall(const StallEvent& e) override;
  void anomaly(const AnomalyEvent& e) override;
  void dtsOffset(const DtsOffsetEvent& e) override;
  // The last line. end is the end reason ("ended_by_server", "limit_reached",
  // "could_not_start", "broke_off"); exitStatus the status the run exits with.
  void summary(const Summary& s, std::string_view end, int exitStatus);
  // The same with more members after the analysis's own: each a key and its value as a
  // JSON text (a mode's figures, such as --compare's "compare" object).
  void summary(const Summary& s, std::string_view end, int exitStatus,
               const std::vector<std::pair<std::string, std::string>>& more);
  // A publisher's last line, in place of summary.
  void publishSummary(const PublishSummary& s, std::string_view end, int exitStatus);

  // The lines written since the last take or clear, each ending with a line feed.
  std::string take();
  std::string_view pending() const { return buf_; }
  void clear() { buf_.clear(); }  // keeps the buffer's storage for the next lines
  bool empty() const { return buf_.empty(); }

 private:
  std::string buf_;
  std::string stream_, role_;
  std::string streamField_;  // ,"stream":"..." for the lines written by hand
};

// The summary event as one JSON text (no line feed).
std::string SummaryJson(const Summary& s, std::string_view end, int exitStatus);

// A URL fit to be shown: no userinfo, and every query value replaced by "*" (stream keys
// travel there). A parameter without "=" is replaced whole. The fragment is dropped.
std::string SanitizeUrl(std::string_view url);

// Milliseconds as the lines give them: to three decimals (a microsecond), never "-0".
double RoundMs(double ms);

}  // namespace pacelens::analysis
