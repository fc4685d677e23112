// What an FLV audio or video tag body says about its media: codec, packet kind, frame
// type, composition time, sequence headers and tracks. Covers the legacy tag headers
// and the Enhanced RTMP ones (FourCC codecs, ModEx, multitrack). Bytes in, a record
// out: no I/O, and nothing is ever read past the body.
//
//   flv::MediaTag media;                       // reusable: keeps its track storage
//   flv::ParseMediaTag(pkt.TypeID, pkt.Body, media);
//   for (const flv::MediaTrack& t : media.tracks) ... t.codec, t.keyframe, t.payload
//
// Body spans in the result view the body that was parsed.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace pacelens::flv {

// A FourCC as a big-endian number of its four characters: "av01" is 0x61763031. This is
// also the number onMetaData carries in videocodecid/audiocodecid for such a codec.
// A text of other than four characters gives 0.
constexpr uint32_t MakeFourCC(std::string_view s) {
  if (s.size() != 4) return 0;
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3]));
}

// Tag types (RTMP message types) of media and script data.
inline constexpr uint8_t kTagAudio = 8;
inline constexpr uint8_t kTagVideo = 9;
inline constexpr uint8_t kTagScript = 18;

// The name a message of this type is shown with: "audio", "video", "metadata", or
// "unknown" for any other type.
std::string_view TagTypeName(uint8_t type);

// Video FourCCs.
inline constexpr uint32_t kFourCCAvc = MakeFourCC("avc1");
inline constexpr uint32_t kFourCCHevc = MakeFourCC("hvc1");
inline constexpr uint32_t kFourCCVvc = MakeFourCC("vvc1");
inline constexpr uint32_t kFourCCAv1 = MakeFourCC("av01");
inline constexpr uint32_t kFourCCVp9 = MakeFourCC("vp09");
inline constexpr uint32_t kFourCCVp8 = MakeFourCC("vp08");
// Audio FourCCs.
inline constexpr uint32_t kFourCCOpus = MakeFourCC("Opus");
inline constexpr uint32_t kFourCCFlac = MakeFourCC("fLaC");
inline constexpr uint32_t kFourCCAc3 = MakeFourCC("ac-3");
inline constexpr uint32_t kFourCCEac3 = MakeFourCC("ec-3");
inline constexpr uint32_t kFourCCMp3 = MakeFourCC(".mp3");
inline constexpr uint32_t kFourCCAac = MakeFourCC("mp4a");

// Legacy codec ids (video CodecID, audio SoundFormat) this code gives meaning to.
inline constexpr uint8_t kVideoCodecAvc = 7;
inline constexpr uint8_t kVideoCodecHevc = 12;  // the common extension of the legacy table
inline constexpr uint8_t kSoundFormatMp3 = 2;
inline constexpr uint8_t kSoundFormatExHeader = 9;  // the Enhanced audio header follows
inline constexpr uint8_t kSoundFormatAac = 10;
inline constexpr uint8_t kSoundFormatOpus = 13;  // as some servers send Opus in legacy FLV

// The frame type of a keyframe (a seekable frame) and of a video command frame.
inline constexpr uint8_t kFrameTypeKey = 1;
inline constexpr uint8_t kFrameTypeCommand = 5;

// More track entries than track ids exist means ids repeat: the parser stops there.
inline constexpr size_t kMaxTracks = 256;

enum class PacketKind : uint8_t {
  kNone,                  // the body ends before its packet type
  kSequenceStart,         // a codec configuration record (legacy sequence header too)
  kCodedFrames,           // coded audio or video (CodedFrames, CodedFramesX, legacy data)
  kSequenceEnd,           // end of sequence
  kMetadata,              // video: AMF-encoded metadata such as colorInfo
  kMpeg2TsSequenceStart,  // video: an MPEG-2 TS descriptor that starts the sequence
  kMultichannelConfig,    // audio: channel order and count
  kCommand,               // video: a command frame (frame type 5), no media
  kUnknown,               // a packet type this code does not know
};

enum class ParseStatus : uint8_t {
  kOk,
  kTruncated,              // the body ends inside a header or a declared track size
  kUnknownPacketType,      // a reserved packet type; nothing after it is read
  kUnknownMultitrackType,  // a reserved multitrack type; no track is read
  kTooManyTracks,          // more than kMaxTracks entries; the rest is not read
};

// One track of a message: the single track of a legacy or single-track message, or one
// entry of a multitrack message.
struct MediaTrack {
  uint8_t id = 0;      // 0, the default track, unless the message is multitrack
  uint32_t codec = 0;  // legacy: CodecID/SoundFormat (below 16); Enhanced: the FourCC; 0 unread
  PacketKind kind = PacketKind::kNone;
  uint8_t packetType = 0;  // the packet type as on the wire (legacy: AVC/AAC packet type)
  bool keyframe = false;   // video coded frames with frame type 1
  bool sequenceHeader = false;
  // Signed milliseconds, read only where the layout has the field: CodedFrames of
  // avc1/hvc1/vvc1 and legacy AVC/HEVC. Otherwise 0.
  int32_t compositionTime = 0;
  // The track's bytes: the whole body for a single-track message, else the entry's
  // sized data (everything after its size field).
  std::span<const uint8_t> data;
  // What follows the headers: the configuration record of a sequence header, the coded
  // data of frames.
  std::span<const uint8_t> payload;
};

struct MediaTag {
  bool video = false;
  bool enhanced = false;       // an ExVideoTagHeader or ExAudioTagHeader
  uint8_t frameType = 0;       // video only: 1 key, 2 inter, ... 5 command
  uint8_t videoCommand = 0;    // with frame type 5
  bool multitrack = false;     // tracks carry ids and, but for OneTrack, sizes
  uint8_t multitrackType = 0;  // 0 OneTrack, 1 ManyTracks, 2 ManyTracksManyCodecs
  uint32_t nanoOffset = 0;     // ModEx TimestampOffsetNano, nanoseconds
  ParseStatus status = ParseStatus::kOk;
  // A single-track message always has exactly one entry, with what could be read; a
  // multitrack message has one per entry read, possibly none.
  std::vector<MediaTrack> tracks;
};

// Parses the body of a tag of type 8 (audio) or 9 (video) into out, reusing out's track
// storage. Any other type gives an empty record.
void ParseMediaTag(uint8_t type, std::span<const uint8_t> body, MediaTag& out);
MediaTag ParseMediaTag(uint8_t type, std::span<const uint8_t> body);

// Upper-case short name of a codec given as a legacy id or a FourCC ("AVC", "HEVC", "AV1",
// "VP9", "OPUS", "AAC", ...); empty for a codec this code does not name.
std::string_view CodecName(bool video, uint32_t codec);

}  // namespace pacelens::flv
