// The message report: one debug line per message, keyframe intervals, once-a-second
// rate lines and hex dumps of codec sequence headers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/base/base.h"

namespace pacelens {

// Canonical hex-and-ASCII dump: 16 bytes a line, "00000010  41 42 ...  |AB..|\n".
std::string hexDump(std::span<const uint8_t> data);
// Appends the dump of data to out (the form logPrint uses to avoid a copy).
void appendHexDump(std::string& out, std::span<const uint8_t> data);

// Report state: the filters set by the entry and the rate and keyframe windows.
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

  void print(std::string_view label, const AVPacket& pkt);
};

// The process-wide report that the entry drives.
Report& report();

// Reports one message with the transport label ("rtmp", "http/ws-flv" or "kmp").
inline void logPrint(std::string_view label, const AVPacket& pkt) { report().print(label, pkt); }

}  // namespace pacelens
