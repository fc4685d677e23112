#include "protocol/flv/codec.h"

#include <algorithm>

#include "utils/bytes.h"

namespace pacelens::flv {

namespace {

// Enhanced packet types on the wire. Video and audio share the values 0 to 2 and
// ModEx; the others differ.
constexpr uint8_t kPacketSequenceStart = 0;
constexpr uint8_t kPacketCodedFrames = 1;
constexpr uint8_t kPacketSequenceEnd = 2;
constexpr uint8_t kVideoPacketCodedFramesX = 3;
constexpr uint8_t kVideoPacketMetadata = 4;
constexpr uint8_t kVideoPacketMpeg2TsSequenceStart = 5;
constexpr uint8_t kVideoPacketMultitrack = 6;
constexpr uint8_t kAudioPacketMultichannelConfig = 4;
constexpr uint8_t kAudioPacketMultitrack = 5;
constexpr uint8_t kPacketModEx = 7;

constexpr uint8_t kModExTimestampOffsetNano = 0;

constexpr uint8_t kOneTrack = 0;
constexpr uint8_t kManyTracksManyCodecs = 2;

// A bounded forward reader over one body: a read that does not fit fails and leaves
// the position where it was.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> b) : b_(b) {}

  size_t remaining() const { return b_.size() - pos_; }
  bool u8(uint8_t& v) {
    if (remaining() < 1) return false;
    v = b_[pos_++];
    return true;
  }
  bool u16(uint32_t& v) { return fixed(2, v, be::Uint16); }
  bool u24(uint32_t& v) { return fixed(3, v, be::Uint24); }
  bool u32(uint32_t& v) { return fixed(4, v, be::Uint32); }
  // Up to n bytes: fewer when the body ends first.
  std::span<const uint8_t> take(size_t n) {
    auto out = b_.subspan(pos_, std::min(n, remaining()));
    pos_ += out.size();
    return out;
  }
  std::span<const uint8_t> rest() { return take(remaining()); }

 private:
  template <typename Read>
  bool fixed(size_t n, uint32_t& v, Read read) {
    if (remaining() < n) return false;
    v = read(b_.data() + pos_);
    pos_ += n;
    return true;
  }

  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

bool hasCompositionTime(uint32_t fourCC) {
  return fourCC == kFourCCAvc || fourCC == kFourCCHevc || fourCC == kFourCCVvc;
}

PacketKind videoKind(uint8_t packetType) {
  switch (packetType) {
    case kPacketSequenceStart:
      return PacketKind::kSequenceStart;
    case kPacketCodedFrames:
    case kVideoPacketCodedFramesX:
      return PacketKind::kCodedFrames;
    case kPacketSequenceEnd:
      return PacketKind::kSequenceEnd;
    case kVideoPacketMetadata:
      return PacketKind::kMetadata;
    case kVideoPacketMpeg2TsSequenceStart:
      return PacketKind::kMpeg2TsSequenceStart;
    default:
      return PacketKind::kUnknown;
  }
}

PacketKind audioKind(uint8_t packetType) {
  switch (packetType) {
    case kPacketSequenceStart:
      return PacketKind::kSequenceStart;
    case kPacketCodedFrames:
      return PacketKind::kCodedFrames;
    case kPacketSequenceEnd:
      return PacketKind::kSequenceEnd;
    case kAudioPacketMultichannelConfig:
      return PacketKind::kMultichannelConfig;
    default:
      return PacketKind::kUnknown;
  }
}

void truncated(MediaTag& out) { out.status = ParseStatus::kTruncated; }

// The part of an Enhanced track after its FourCC (and track id and size): the
// composition time of AVC/HEVC/VVC CodedFrames, then the payload.
void trackBody(MediaTag& out, MediaTrack& t, std::span<const uint8_t> d) {
  t.sequenceHeader =
      t.kind == PacketKind::kSequenceStart || t.kind == PacketKind::kMpeg2TsSequenceStart;
  t.keyframe = out.video && t.kind == PacketKind::kCodedFrames && out.frameType == kFrameTypeKey;
  if (out.video && t.packetType == kPacketCodedFrames && hasCompositionTime(t.codec)) {
    if (d.size() < 3) {
      truncated(out);
      return;
    }
    t.compositionTime = be::Int24(d.data());
    d = d.subspan(3);
  }
  t.payload = d;
}

// ModEx entries that precede the packet type they modify:
//   size-1 (UI8; 255 means a UI16 size-1 follows) | data | ModExType:4 PacketType:4
// Gives false when the body ends inside one.
bool modEx(Cursor& c, uint8_t& packetType, MediaTag& out) {
  while (packetType == kPacketModEx) {
    uint8_t small = 0;
    if (!c.u8(small)) return false;
    uint32_t size = uint32_t{small} + 1;
    if (size == 256) {
      if (!c.u16(size)) return false;
      size += 1;
    }
    std::span<const uint8_t> data = c.take(size);
    uint8_t next = 0;
    if (data.size() < size || !c.u8(next)) return false;
    if ((next >> 4) == kModExTimestampOffsetNano && data.size() >= 3) {
      out.nanoOffset = be::Uint24(data.data());
    }
    packetType = next & 0x0F;
  }
  return true;
}

//   MultitrackType:4 PacketType:4 | [FourCC unless ManyTracksManyCodecs]
//   then per track: [FourCC if ManyTracksManyCodecs] | trackId UI8 | [size UI24 unless
//   OneTrack] | track data (to the end of the body for OneTrack)
void multitrack(Cursor& c, MediaTag& out, PacketKind (*kindOf)(uint8_t), uint8_t self) {
  out.multitrack = true;
  out.tracks.clear();
  uint8_t b = 0;
  if (!c.u8(b)) return truncated(out);
  out.multitrackType = b >> 4;
  const uint8_t packetType = b & 0x0F;
  if (out.multitrackType > kManyTracksManyCodecs) {
    out.status = ParseStatus::kUnknownMultitrackType;
    return;
  }
  const PacketKind kind = kindOf(packetType);
  if (packetType == self || packetType == kPacketModEx || kind == PacketKind::kUnknown) {
    out.status = ParseStatus::kUnknownPacketType;
    return;
  }
  uint32_t shared = 0;
  if (out.multitrackType != kManyTracksManyCodecs && !c.u32(shared)) return truncated(out);
  while (c.remaining() > 0) {
    if (out.tracks.size() == kMaxTracks) {
      out.status = ParseStatus::kTooManyTracks;
      return;
    }
    MediaTrack t;
    t.kind = kind;
    t.packetType = packetType;
    t.codec = shared;
    if (out.multitrackType == kManyTracksManyCodecs && !c.u32(t.codec)) return truncated(out);
    if (!c.u8(t.id)) return truncated(out);
    if (out.multitrackType == kOneTrack) {
      t.data = c.rest();
    } else {
      uint32_t size = 0;
      if (!c.u24(size)) return truncated(out);
      t.data = c.take(size);
      if (t.data.size() < size) truncated(out);
    }
    trackBody(out, t, t.data);
    out.tracks.push_back(t);
    if (out.multitrackType == kOneTrack) break;
  }
  if (out.tracks.empty()) truncated(out);
}

// Legacy video: FrameType:4 CodecID:4, then for AVC and HEVC
//   AVCPacketType UI8 | CompositionTime SI24 | data
// and for other codecs the data at once. Frame type 5 carries a command byte instead.
void legacyVideo(std::span<const uint8_t> body, MediaTag& out, MediaTrack& t) {
  out.frameType = body[0] >> 4;
  t.codec = body[0] & 0x0F;
  if (out.frameType == kFrameTypeCommand) {
    t.kind = PacketKind::kCommand;
    if (body.size() < 2) return truncated(out);
    out.videoCommand = body[1];
    return;
  }
  if (t.codec != kVideoCodecAvc && t.codec != kVideoCodecHevc) {
    t.kind = PacketKind::kCodedFrames;
    t.keyframe = out.frameType == kFrameTypeKey;
    t.payload = body.subspan(1);
    return;
  }
  if (body.size() < 2) return truncated(out);
  t.packetType = body[1];
  t.kind = t.packetType == kPacketSequenceStart ? PacketKind::kSequenceStart
           : t.packetType == kPacketCodedFrames ? PacketKind::kCodedFrames
           : t.packetType == kPacketSequenceEnd ? PacketKind::kSequenceEnd
                                                : PacketKind::kUnknown;
  t.sequenceHeader = t.kind == PacketKind::kSequenceStart;
  t.keyframe = t.kind == PacketKind::kCodedFrames && out.frameType == kFrameTypeKey;
  if (body.size() < 5) return truncated(out);
  t.compositionTime = be::Int24(body.data() + 2);
  t.payload = body.subspan(5);
}

// Enhanced video: IsExHeader:1 FrameType:3 PacketType:4 | ModEx entries | then a command
// byte (frame type 5), a multitrack header, or the FourCC and the packet's data.
void enhancedVideo(std::span<const uint8_t> body, MediaTag& out) {
  out.enhanced = true;
  out.frameType = (body[0] >> 4) & 0x07;
  uint8_t packetType = body[0] & 0x0F;
  Cursor c(body);
  c.take(1);
  MediaTrack& t = out.tracks.front();
  if (!modEx(c, packetType, out)) return truncated(out);
  t.packetType = packetType;
  if (packetType != kVideoPacketMetadata && out.frameType == kFrameTypeCommand) {
    t.kind = PacketKind::kCommand;
    if (!c.u8(out.videoCommand)) truncated(out);
    return;
  }
  if (packetType == kVideoPacketMultitrack) return multitrack(c, out, videoKind, packetType);
  t.kind = videoKind(packetType);
  if (!c.u32(t.codec)) return truncated(out);
  if (t.kind == PacketKind::kUnknown) {
    out.status = ParseStatus::kUnknownPacketType;
    return;
  }
  trackBody(out, t, c.rest());
}

// Legacy audio: SoundFormat:4 SoundRate:2 SoundSize:1 SoundType:1, then for AAC (and
// Opus as sent in legacy FLV) AACPacketType UI8 | data; for other formats the data.
void legacyAudio(std::span<const uint8_t> body, MediaTag& out, MediaTrack& t) {
  t.codec = body[0] >> 4;
  if (t.codec != kSoundFormatAac && t.codec != kSoundFormatOpus) {
    t.kind = PacketKind::kCodedFrames;
    t.payload = body.subspan(1);
    return;
  }
  if (body.size() < 2) return truncated(out);
  t.packetType = body[1];
  t.kind = t.packetType == kPacketSequenceStart ? PacketKind::kSequenceStart
           : t.packetType == kPacketCodedFrames ? PacketKind::kCodedFrames
                                                : PacketKind::kUnknown;
  t.sequenceHeader = t.kind == PacketKind::kSequenceStart;
  t.payload = body.subspan(2);
}

// Enhanced audio: SoundFormat 9:4 PacketType:4 | ModEx entries | a multitrack header, or
// the FourCC and the packet's data.
void enhancedAudio(std::span<const uint8_t> body, MediaTag& out) {
  out.enhanced = true;
  uint8_t packetType = body[0] & 0x0F;
  Cursor c(body);
  c.take(1);
  MediaTrack& t = out.tracks.front();
  if (!modEx(c, packetType, out)) return truncated(out);
  t.packetType = packetType;
  if (packetType == kAudioPacketMultitrack) return multitrack(c, out, audioKind, packetType);
  t.kind = audioKind(packetType);
  if (!c.u32(t.codec)) return truncated(out);
  if (t.kind == PacketKind::kUnknown) {
    out.status = ParseStatus::kUnknownPacketType;
    return;
  }
  trackBody(out, t, c.rest());
}

}  // namespace

void ParseMediaTag(uint8_t type, std::span<const uint8_t> body, MediaTag& out) {
  out.video = type == kTagVideo;
  out.enhanced = false;
  out.frameType = 0;
  out.videoCommand = 0;
  out.multitrack = false;
  out.multitrackType = 0;
  out.nanoOffset = 0;
  out.status = ParseStatus::kOk;
  out.tracks.clear();
  if (type != kTagVideo && type != kTagAudio) return;
  MediaTrack& t = out.tracks.emplace_back();
  t.data = body;
  if (body.empty()) return truncated(out);
  if (out.video) {
    if (body[0] & 0x80) return enhancedVideo(body, out);
    return legacyVideo(body, out, t);
  }
  if ((body[0] >> 4) == kSoundFormatExHeader) return enhancedAudio(body, out);
  legacyAudio(body, out, t);
}

MediaTag ParseMediaTag(uint8_t type, std::span<const uint8_t> body) {
  MediaTag out;
  ParseMediaTag(type, body, out);
  return out;
}

std::string_view TagTypeName(uint8_t type) {
  switch (type) {
    case kTagAudio:
      return "audio";
    case kTagVideo:
      return "video";
    case kTagScript:
      return "metadata";
    default:
      return "unknown";
  }
}

std::string_view CodecName(bool video, uint32_t codec) {
  if (video) {
    switch (codec) {
      case 2:
        return "H263";
      case 3:
        return "SCREEN";
      case 4:
        return "VP6";
      case 5:
        return "VP6A";
      case 6:
        return "SCREEN2";
      case kVideoCodecAvc:
      case kFourCCAvc:
        return "AVC";
      case kVideoCodecHevc:
      case kFourCCHevc:
        return "HEVC";
      case kFourCCVvc:
        return "VVC";
      case kFourCCAv1:
        return "AV1";
      case kFourCCVp9:
        return "VP9";
      case kFourCCVp8:
        return "VP8";
      default:
        return {};
    }
  }
  switch (codec) {
    case 0:
    case 3:
      return "PCM";
    case 1:
      return "ADPCM";
    case kSoundFormatMp3:
    case 14:
    case kFourCCMp3:
      return "MP3";
    case 4:
    case 5:
    case 6:
      return "NELLYMOSER";
    case 7:
      return "G711A";
    case 8:
      return "G711U";
    case kSoundFormatAac:
    case kFourCCAac:
      return "AAC";
    case 11:
      return "SPEEX";
    case kSoundFormatOpus:
    case kFourCCOpus:
      return "OPUS";
    case kFourCCFlac:
      return "FLAC";
    case kFourCCAc3:
      return "AC3";
    case kFourCCEac3:
      return "EAC3";
    default:
      return {};
  }
}

}  // namespace pacelens::flv
