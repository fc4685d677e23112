// One media message as the tool reads it, parsed once: the frame that the report and the
// analysis take (and through the analysis's events, the metrics and the page). No I/O:
// a value type, its parse function, and the timestamp rules everyone shares.
//
//   MediaFrame frame;                    // reused for every message: no allocation once
//   ParseFrame(pkt, frame);              // its tracks have grown
//   report.print(label, frame);
//   analysis.packet(frame, arrivalMs);
//
// The frame views the packet's body and lives no longer than it. A transport that does
// not carry FLV fills the same frame from its own messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "protocol/base/base.h"
#include "protocol/flv/codec.h"
#include "protocol/flv/probe_mark.h"

namespace pacelens {

// How a transport's timestamps wrap. Every transport's 32-bit timestamp wraps at 2^32;
// RTMP also carries the timestamps from 0xFFFFFF on in an extended field, a crossing
// worth reporting as a wrap.
enum class TimestampWrap : uint8_t {
  k32Bit,
  kRtmpExtended,
};

// True when a step forward from prev to next wraps under the rule.
bool Wraps(TimestampWrap rule, uint32_t prev, uint32_t next);

// The signed distance from prev to next in a 32-bit timestamp that wraps: the shorter
// way round, as RTMP's serial timestamps are read.
inline int32_t DtsStep(uint32_t prev, uint32_t next) { return int32_t(next - prev); }

struct MediaFrame {
  uint8_t type = 0;   // the message type: flv::kTagAudio, flv::kTagVideo, flv::kTagScript...
  uint32_t dts = 0;   // the message's timestamp
  uint32_t size = 0;  // the message's length
  std::span<const uint8_t> body;  // a view of the packet's body
  // Audio and video: the tracks and their flags, as the Enhanced or legacy header says.
  // Empty for any other type.
  flv::MediaTag media;
  // The probe mark of a coded AVC or HEVC video frame that carries one (ParseFrame looks
  // only in front of the picture).
  std::optional<flv::ProbeMark> mark;

  bool audio() const { return type == flv::kTagAudio; }
  bool video() const { return type == flv::kTagVideo; }
  // The coded frames of the message: whether any track holds some, whether any of those
  // is a keyframe, and the composition time of the first.
  bool coded() const;
  bool keyframe() const;
  int32_t compositionTime() const;
};

// Fills frame from pkt, reusing frame's track storage; the payload is never copied.
void ParseFrame(const AVPacket& pkt, MediaFrame& frame);

// The keyframe interval rule of every output: from one keyframe to the next of a track,
// the dts step the shorter way round the 32-bit wrap; a keyframe that steps back or
// repeats the dts gives no interval (and is the one the next interval counts from).
class KeyframeInterval {
 public:
  std::optional<int64_t> next(uint32_t dts) {
    std::optional<int64_t> interval;
    if (has_ && DtsStep(last_, dts) > 0) interval = DtsStep(last_, dts);
    has_ = true;
    last_ = dts;
    return interval;
  }

 private:
  bool has_ = false;
  uint32_t last_ = 0;
};

// RFC 3550 interarrival jitter of a track: D = (Rj - Ri) - (Sj - Si); J += (|D| - J) / 16,
// with R the arrival and S the media clock, both in milliseconds.
class Jitter {
 public:
  void next(double arrivalStepMs, double mediaStepMs) {
    const double d = arrivalStepMs - mediaStepMs;
    jitter_ += ((d < 0 ? -d : d) - jitter_) / 16;
    has_ = true;
  }
  // Unset before the second frame.
  std::optional<double> ms() const { return has_ ? std::optional<double>(jitter_) : std::nullopt; }

 private:
  double jitter_ = 0;
  bool has_ = false;
};

}  // namespace pacelens
