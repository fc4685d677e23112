#include "protocol/flv/probe_mark.h"

#include <algorithm>

#include "utils/bytes.h"

namespace pacelens::flv {

namespace {

constexpr uint8_t kSeiUserDataUnregistered = 5;
constexpr uint8_t kAvcNalSei = 6;
constexpr uint8_t kHevcNalPrefixSei = 39;
constexpr uint8_t kRbspTrailing = 0x80;
constexpr uint8_t kStuffing = 0xFF;
// Send time and counter.
constexpr size_t kDataBytes = 16;
// Escapes the 16 data bytes can need at most: all zero, 00 00 03 00 00 03 ... gives one
// before every second byte from the third on. The UUID before them holds no zero byte
// and FF or 80 follows them, so no escape falls outside.
constexpr size_t kMaxEscapes = 7;
constexpr size_t kMarkPayload = kProbeMarkUuid.size() + kDataBytes;  // 32, without stuffing
constexpr size_t kMaxMarkSize = 44;                                  // HEVC's

size_t headerSize(ProbeCodec codec) { return codec == ProbeCodec::kAvc ? 1 : 2; }

// Reads the RBSP of a NAL unit (after its header): drops the 03 of every 00 00 03.
class RbspReader {
 public:
  explicit RbspReader(std::span<const uint8_t> raw) : raw_(raw) {}

  bool next(uint8_t& b) {
    if (pos_ >= raw_.size()) return false;
    uint8_t c = raw_[pos_++];
    if (zeros_ >= 2 && c == 3) {
      zeros_ = 0;
      if (pos_ >= raw_.size()) return false;
      c = raw_[pos_++];
    }
    zeros_ = c == 0 ? zeros_ + 1 : 0;
    b = c;
    return true;
  }
  bool skip(uint64_t n) {
    uint8_t b;
    for (uint64_t i = 0; i < n; ++i) {
      if (!next(b)) return false;
    }
    return true;
  }
  // More SEI messages follow: anything but the trailing byte is left.
  bool more() const {
    return pos_ < raw_.size() && !(pos_ + 1 == raw_.size() && raw_[pos_] == kRbspTrailing);
  }
  // A payload type or size: bytes of 255 and then the rest, added up. A sum beyond the
  // unit's size cannot be read anyway and ends the parse.
  bool number(uint64_t& v) {
    v = 0;
    uint8_t b;
    do {
      if (!next(b)) return false;
      v += b;
    } while (b == 0xFF && v <= raw_.size());
    return v <= raw_.size();
  }

 private:
  std::span<const uint8_t> raw_;
  size_t pos_ = 0;
  int zeros_ = 0;
};

// Our mark in one SEI NAL unit's RBSP (after the NAL header).
std::optional<ProbeMark> parseSei(std::span<const uint8_t> rbsp) {
  RbspReader r(rbsp);
  while (r.more()) {
    uint64_t type = 0, size = 0;
    if (!r.number(type) || !r.number(size)) return std::nullopt;
    if (type != kSeiUserDataUnregistered || size < kMarkPayload) {
      if (!r.skip(size)) return std::nullopt;
      continue;
    }
    std::array<uint8_t, kMarkPayload> head;
    for (uint8_t& b : head) {
      if (!r.next(b)) return std::nullopt;
    }
    if (std::equal(kProbeMarkUuid.begin(), kProbeMarkUuid.end(), head.begin())) {
      const uint8_t* data = head.data() + kProbeMarkUuid.size();
      return ProbeMark{be::Uint64(data), be::Uint64(data + 8)};
    }
    if (!r.skip(size - kMarkPayload)) return std::nullopt;
  }
  return std::nullopt;
}

bool isAvc(uint32_t codec) { return codec == kVideoCodecAvc || codec == kFourCCAvc; }
bool isHevc(uint32_t codec) { return codec == kVideoCodecHevc || codec == kFourCCHevc; }

// The coded frames of the tag's first track of AVC or HEVC coded frames, and the codec.
bool codedPictures(const MediaTag& tag, ProbeCodec& codec, std::span<const uint8_t>& payload) {
  if (!tag.video) return false;
  for (const MediaTrack& t : tag.tracks) {
    if (t.kind != PacketKind::kCodedFrames || t.sequenceHeader) continue;
    if (!isAvc(t.codec) && !isHevc(t.codec)) return false;
    codec = isAvc(t.codec) ? ProbeCodec::kAvc : ProbeCodec::kHevc;
    payload = t.payload;
    return true;
  }
  return false;
}

}  // namespace

size_t ProbeMarkSize(ProbeCodec codec) {
  // header | type | size | UUID | data, stuffing and escapes | trailing byte
  return headerSize(codec) + 2 + kProbeMarkUuid.size() + kDataBytes + kMaxEscapes + 1;
}

void WriteProbeMark(ProbeCodec codec, ProbeMark mark, std::span<uint8_t> out) {
  uint8_t data[kDataBytes];
  be::PutUint64(data, mark.sendUs);
  be::PutUint64(data + 8, mark.seq);

  // The data escaped, then stuffing up to the fixed size.
  uint8_t escaped[kDataBytes + kMaxEscapes];
  size_t n = 0;
  int zeros = 0;
  for (uint8_t b : data) {
    if (zeros >= 2 && b <= 3) {
      escaped[n++] = 3;
      zeros = 0;
    }
    escaped[n++] = b;
    zeros = b == 0 ? zeros + 1 : 0;
  }
  const size_t stuffing = sizeof(escaped) - n;
  std::fill(escaped + n, escaped + sizeof(escaped), kStuffing);

  uint8_t* p = out.data();
  if (codec == ProbeCodec::kAvc) {
    *p++ = kAvcNalSei;  // forbidden_zero_bit 0, nal_ref_idc 0
  } else {
    *p++ = uint8_t(kHevcNalPrefixSei << 1);  // layer id 0
    *p++ = 1;                                // temporal id plus 1
  }
  *p++ = kSeiUserDataUnregistered;
  *p++ = uint8_t(kMarkPayload + stuffing);
  p = std::copy(kProbeMarkUuid.begin(), kProbeMarkUuid.end(), p);
  p = std::copy(std::begin(escaped), std::end(escaped), p);
  *p = kRbspTrailing;
}

std::vector<uint8_t> WriteProbeMark(ProbeCodec codec, ProbeMark mark) {
  std::vector<uint8_t> out(ProbeMarkSize(codec));
  WriteProbeMark(codec, mark, out);
  return out;
}

bool StampProbeMark(std::span<uint8_t> tagBody, uint64_t sendUs, uint64_t seq) {
  thread_local MediaTag tag;
  ParseMediaTag(kTagVideo, tagBody, tag);
  ProbeCodec codec;
  std::span<const uint8_t> payload;
  if (!codedPictures(tag, codec, payload)) return false;
  const size_t size = ProbeMarkSize(codec);
  if (payload.size() < 4 + size || be::Uint32(payload.data()) != size) return false;
  const size_t at = size_t(payload.data() - tagBody.data()) + 4;
  const std::span<uint8_t> nal = tagBody.subspan(at, size);
  // Our mark, and not some other unit of that size: its header, payload type and UUID
  // sit at fixed places.
  std::array<uint8_t, kMaxMarkSize> blank;
  WriteProbeMark(codec, {}, std::span(blank).first(size));
  const size_t uuidAt = headerSize(codec) + 2;
  if (!std::equal(blank.begin(), blank.begin() + uuidAt - 1, nal.begin()) ||
      !std::equal(kProbeMarkUuid.begin(), kProbeMarkUuid.end(), nal.begin() + uuidAt)) {
    return false;
  }
  WriteProbeMark(codec, {sendUs, seq}, nal);
  return true;
}

std::optional<ProbeMark> FindProbeMark(ProbeCodec codec, std::span<const uint8_t> nalUnits) {
  const size_t header = headerSize(codec);
  while (nalUnits.size() >= 4) {
    const uint32_t length = be::Uint32(nalUnits.data());
    if (length > nalUnits.size() - 4) return std::nullopt;
    const std::span<const uint8_t> nal = nalUnits.subspan(4, length);
    nalUnits = nalUnits.subspan(4 + length);
    if (nal.size() < header) continue;
    if (codec == ProbeCodec::kAvc) {
      const uint8_t type = nal[0] & 0x1F;
      if (type >= 1 && type <= 5) return std::nullopt;  // the picture: no SEI after it
      if (type != kAvcNalSei) continue;
    } else {
      const uint8_t type = (nal[0] >> 1) & 0x3F;
      if (type <= 31) return std::nullopt;  // VCL units
      if (type != kHevcNalPrefixSei) continue;
    }
    if (std::optional<ProbeMark> mark = parseSei(nal.subspan(header))) return mark;
  }
  return std::nullopt;
}

std::optional<ProbeMark> FindProbeMark(const MediaTag& tag) {
  ProbeCodec codec;
  std::span<const uint8_t> payload;
  if (!codedPictures(tag, codec, payload)) return std::nullopt;
  return FindProbeMark(codec, payload);
}

}  // namespace pacelens::flv
