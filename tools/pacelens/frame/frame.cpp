#include "tools/pacelens/frame/frame.h"

namespace pacelens {

namespace {

// The largest timestamp an RTMP chunk header carries in its 24-bit field; from there on
// the timestamp travels in the extended field.
constexpr uint32_t kRtmpExtendedTimestamp = 0xFFFFFF;

}  // namespace

bool Wraps(TimestampWrap rule, uint32_t prev, uint32_t next) {
  if (DtsStep(prev, next) <= 0) return false;
  if (next < prev) return true;
  return rule == TimestampWrap::kRtmpExtended && prev < kRtmpExtendedTimestamp &&
         next >= kRtmpExtendedTimestamp;
}

bool MediaFrame::coded() const {
  for (const flv::MediaTrack& t : media.tracks) {
    if (t.kind == flv::PacketKind::kCodedFrames && !t.sequenceHeader) return true;
  }
  return false;
}

bool MediaFrame::keyframe() const {
  for (const flv::MediaTrack& t : media.tracks) {
    if (t.kind == flv::PacketKind::kCodedFrames && !t.sequenceHeader && t.keyframe) return true;
  }
  return false;
}

int32_t MediaFrame::compositionTime() const {
  for (const flv::MediaTrack& t : media.tracks) {
    if (t.kind == flv::PacketKind::kCodedFrames && !t.sequenceHeader) return t.compositionTime;
  }
  return 0;
}

void ParseFrame(const AVPacket& pkt, MediaFrame& frame) {
  frame.type = pkt.TypeID;
  frame.dts = pkt.Timestamp;
  frame.size = pkt.Length;
  frame.body = pkt.Body;
  // Any other type leaves the tracks empty (their storage stays for the next message).
  flv::ParseMediaTag(pkt.TypeID, pkt.Body, frame.media);
  frame.mark = frame.video() ? flv::FindProbeMark(frame.media) : std::nullopt;
}

}  // namespace pacelens
