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
#include "tools/pacelens/frame/frame.h"

namespace pacelens {

// Canonical hex-and-ASCII dump: 16 bytes a line, "00000010  41 42 ...  |AB..|\n".
std::string hexDump(std::span<const uint8_t> data);
// Appends the dump of data to out (the form logPrint uses to avoid a copy).
void appendHexDump(std::string& out, std::span<const uint8_t> data);

// Report state: the filters set by the entry and the rate and keyframe windows. Each
// message is reported with the transport's label ("rtmp", "http/ws-flv" or "kmp").
//
// A multitrack message (Enhanced RTMP) gives one packet line per track, with " track=N"
// at the end; it counts once in its rate window, with its whole length. Keyframe
// intervals are kept per track id: the default track 0 and single-track messages share
// lastKeyframe.
//
// The lines keep their long-standing rules, which differ from the frame's where the
// frame reads a legacy body more closely (see applyLegacyRules), and the keyframe
// interval of a line is the unsigned 32-bit step from the last keyframe's dts, with a
// dts of 0 read as no keyframe yet: it gives 0 after a keyframe at dts 0.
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

  // One message, parsed once (ParseFrame).
  void print(std::string_view label, const MediaFrame& frame);
  // The same from the packet: parses it into a frame of the report's own.
  void print(std::string_view label, const AVPacket& pkt);

 private:
  void printAudio(std::string_view label, const MediaFrame& f);
  void printVideo(std::string_view label, const MediaFrame& f);
  MediaFrame frame_;  // print(AVPacket): reused for every message
};

}  // namespace pacelens
