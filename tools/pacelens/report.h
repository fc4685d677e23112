// The message report: one debug line per message, keyframe intervals, once-a-second
// rate lines and hex dumps of codec sequence headers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/base/base.h"
#include "protocol/flv/codec.h"

namespace pacelens {

// Canonical hex-and-ASCII dump: 16 bytes a line, "00000010  41 42 ...  |AB..|\n".
std::string hexDump(std::span<const uint8_t> data);
// Appends the dump of data to out (the form logPrint uses to avoid a copy).
void appendHexDump(std::string& out, std::span<const uint8_t> data);

// Report state: the filters set by the entry and the rate and keyframe windows.
//
// A multitrack message (Enhanced RTMP) gives one packet line per track, with " track=N"
// at the end; it counts once in its rate window, with its whole length. Keyframe
// intervals are kept per track id: the default track 0 and single-track messages share
// lastKeyframe.
struct Report {
  bool ignoreAudio = false;
  bool ignoreVideo = false;
  uint32_t audioStart = 0;  // 0 means not set, even when set from a timestamp 0
  int64_t audioFrames = 0;
  uint32_t audioBytes = 0;
  uint32_t videoStart = 0;
  int64_t videoFrames = 0;
  uint32_t videoBytes = 0;
  uint32_t lastKeyframe = 0;
  std::array<uint32_t, 256> trackKeyframes{};  // tracks 1 to 255; [0] is not used

  void print(std::string_view label, const AVPacket& pkt);

 private:
  void printAudio(std::string_view label, const AVPacket& pkt);
  void printVideo(std::string_view label, const AVPacket& pkt);
  flv::MediaTag media_;  // reused for every message: no allocation per message
};

// The process-wide report that the entry drives.
Report& report();

// Reports one message with the transport label ("rtmp", "http/ws-flv" or "kmp").
inline void logPrint(std::string_view label, const AVPacket& pkt) { report().print(label, pkt); }

}  // namespace pacelens
