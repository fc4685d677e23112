// The probe mark: a small SEI NAL unit that a probe publisher puts in front of the picture
// of every video frame, so that a player anywhere down the server chain can tell when the
// frame was sent and which frame it is. Bytes in, bytes out: no I/O, no clock.
//
// The mark is one SEI message of payload type 5 (user data unregistered) with our UUID:
//
//   NAL header | 05 | size | UUID (16) | send time (u64) | counter (u64) | FF... | 80
//   AVC: 06    |    |      |           | microseconds since the Unix epoch, big-endian
//   HEVC: 4e 01 (prefix SEI, layer 0, tid 1)
//
// The payload is escaped as every NAL unit is (an 03 after two zero bytes that precede a
// byte <= 3). The send time and counter can need up to 7 such bytes; the FF stuffing
// after them takes up what the escapes do not (size = 32 + stuffing), so every mark of a
// codec has the same size and a publisher can stamp it in place just before sending,
// without moving or copying the frame.
//
//   std::vector<uint8_t> nal = flv::WriteProbeMark(flv::ProbeCodec::kAvc, {sendUs, seq});
//   flv::StampProbeMark(tagBody, sendUs, seq);           // rewrites the mark of a tag body
//   std::optional<flv::ProbeMark> m = flv::FindProbeMark(mediaTag);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/flv/codec.h"

namespace pacelens::flv {

// a8610e7f-5ed3-4f65-95ed-79d4dd1408ba: no zero byte, so no escape ever falls inside it.
inline constexpr std::array<uint8_t, 16> kProbeMarkUuid = {
    0xa8, 0x61, 0x0e, 0x7f, 0x5e, 0xd3, 0x4f, 0x65, 0x95, 0xed, 0x79, 0xd4, 0xdd, 0x14, 0x08, 0xba};

enum class ProbeCodec : uint8_t { kAvc, kHevc };

struct ProbeMark {
  uint64_t sendUs = 0;  // CLOCK_REALTIME at sending, microseconds since the Unix epoch
  uint64_t seq = 0;     // the publisher's frame counter
  bool operator==(const ProbeMark&) const = default;
};

// The bytes of the mark's NAL unit, without its length prefix: 43 for AVC, 44 for HEVC.
size_t ProbeMarkSize(ProbeCodec codec);

// Writes the mark's NAL unit into out, which holds exactly ProbeMarkSize(codec) bytes.
void WriteProbeMark(ProbeCodec codec, ProbeMark mark, std::span<uint8_t> out);
std::vector<uint8_t> WriteProbeMark(ProbeCodec codec, ProbeMark mark);

// Rewrites in place the mark at the front of a video tag body's coded frames (AVC or
// HEVC, legacy or Enhanced header, 4-byte NAL lengths). False, with the body untouched,
// when its first NAL unit is not a mark.
bool StampProbeMark(std::span<uint8_t> tagBody, uint64_t sendUs, uint64_t seq);

// Our mark among the 4-byte length-prefixed NAL units of one picture (AVCC/HVCC), looked
// for in the SEI units before the first picture unit. Nothing is read past a NAL unit or
// past the span; a malformed unit ends the search.
std::optional<ProbeMark> FindProbeMark(ProbeCodec codec, std::span<const uint8_t> nalUnits);
// The same for a parsed video tag: the first track of coded frames, if its codec is AVC
// or HEVC. Any other tag gives nothing.
std::optional<ProbeMark> FindProbeMark(const MediaTag& tag);

}  // namespace pacelens::flv
