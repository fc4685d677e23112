// The media tag parser over arbitrary bodies: the low bit of the first byte picks audio
// or video, the rest is the body, held in storage of exactly its size. Every span must
// lie inside the body, and the record must be the same when parsed again into a record
// that held the previous input's tracks.
#include <cstdlib>
#include <vector>

#include "protocol/flv/codec.h"

namespace {

using namespace pacelens;

void checkInside(std::span<const uint8_t> s, const std::vector<uint8_t>& body) {
  if (s.empty()) return;
  if (s.data() < body.data() || s.data() + s.size() > body.data() + body.size()) std::abort();
}

flv::MediaTag reused;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t type = (data[0] & 1) ? 9 : 8;
  const std::vector<uint8_t> body(data + 1, data + size);
  const flv::MediaTag fresh = flv::ParseMediaTag(type, body);
  flv::ParseMediaTag(type, body, reused);
  if (fresh.tracks.size() != reused.tracks.size() || fresh.status != reused.status ||
      fresh.multitrack != reused.multitrack || fresh.tracks.size() > flv::kMaxTracks) {
    std::abort();
  }
  if (!fresh.multitrack && fresh.tracks.size() != 1) std::abort();
  for (size_t i = 0; i < fresh.tracks.size(); ++i) {
    const flv::MediaTrack& a = fresh.tracks[i];
    const flv::MediaTrack& b = reused.tracks[i];
    checkInside(a.data, body);
    checkInside(a.payload, body);
    if (a.codec != b.codec || a.kind != b.kind || a.keyframe != b.keyframe ||
        a.compositionTime != b.compositionTime || a.payload.data() != b.payload.data() ||
        a.payload.size() != b.payload.size()) {
      std::abort();
    }
    if (a.keyframe && (type != 9 || a.kind != flv::PacketKind::kCodedFrames)) std::abort();
  }
  return 0;
}
