// The codecs the generated stream can carry besides H.264 and AAC: HEVC and AV1 video,
// Opus audio, as Enhanced RTMP carries them. Configuration records are valid; coded
// frames have the right unit structure (NAL unit types, OBU types, Opus TOC) with
// filler inside, so players and parsers see real keyframes and sizes but decoders do not
// get pictures.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace pacelens::source {

enum class VideoCodec : uint8_t { kAvc, kHevc, kAv1 };
enum class AudioCodec : uint8_t { kAac, kOpus };

struct Codecs {
  VideoCodec video = VideoCodec::kAvc;
  AudioCodec audio = AudioCodec::kAac;
};

// "avc", "hevc", "av1"; "aac", "opus". False for anything else.
bool ParseVideoCodec(std::string_view text, VideoCodec& codec);
bool ParseAudioCodec(std::string_view text, AudioCodec& codec);
// "H.264", "HEVC", "AV1"; "AAC-LC 44.1 kHz", "Opus 48 kHz".
std::string_view Describe(VideoCodec codec);
std::string_view Describe(AudioCodec codec);

// Opus frames of 20 ms at 48 kHz.
inline constexpr uint32_t kOpusFrameMs = 20;
inline constexpr uint32_t kOpusSampleRate = 48000;

// HEVCDecoderConfigurationRecord: Main profile, level 3, 640x360 4:2:0 8-bit, 4-byte NAL
// lengths, with one VPS, SPS and PPS.
std::vector<uint8_t> HevcConfig();
// AV1CodecConfigurationRecord: Main profile, level 2.1, 4:2:0 8-bit, with the sequence
// header OBU.
std::vector<uint8_t> Av1Config();
// The Opus ID header (OpusHead): stereo, 312 samples of pre-skip, 48 kHz, family 0.
std::vector<uint8_t> OpusHead();

// The coded data of one HEVC picture as 4-byte length-prefixed NAL units: an IDR_W_RADL
// slice for a keyframe, TRAIL_R or TRAIL_N otherwise, then filler data up to about
// target bytes. poc is the picture's display position in its GOP.
std::vector<uint8_t> HevcPicture(bool key, bool reference, uint32_t poc, size_t target);
// One AV1 temporal unit: a temporal delimiter, the sequence header on a keyframe, and a
// frame OBU (KEY_FRAME or INTER_FRAME, shown) of about target bytes in all.
std::vector<uint8_t> Av1TemporalUnit(bool key, size_t target);
// Opus packet n: one 20 ms CELT frame, stereo, padded to a size that varies like music
// at about 64 kbit/s.
std::vector<uint8_t> OpusPacket(uint32_t n);

}  // namespace pacelens::source
