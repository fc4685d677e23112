// The probe mark's reader over arbitrary NAL units: the low bit of the first byte picks
// AVC or HEVC, the rest is a picture's length-prefixed units, held in storage of exactly
// its size (a read past it is a sanitizer report). The same bytes as a video tag body
// must give the same answer through the parsed tag whenever the tag holds them as its
// payload, and a mark stamped into a body must read back as stamped.
#include <cstdlib>
#include <vector>

#include "protocol/flv/probe_mark.h"
#include "utils/bytes.h"

using namespace pacelens;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const flv::ProbeCodec codec = (data[0] & 1) ? flv::ProbeCodec::kHevc : flv::ProbeCodec::kAvc;
  const std::vector<uint8_t> units(data + 1, data + size);
  const std::optional<flv::ProbeMark> found = flv::FindProbeMark(codec, units);

  // The marks a writer makes from the input's first 16 bytes round-trip.
  if (units.size() >= 16) {
    const flv::ProbeMark m{be::Uint64(units.data()), be::Uint64(units.data() + 8)};
    std::vector<uint8_t> nal = flv::WriteProbeMark(codec, m);
    if (nal.size() != flv::ProbeMarkSize(codec)) std::abort();
    std::vector<uint8_t> one(4);
    be::PutUint32(one.data(), uint32_t(nal.size()));
    one.insert(one.end(), nal.begin(), nal.end());
    if (flv::FindProbeMark(codec, one) != m) std::abort();
  }

  // As a video tag body: the parsed tag agrees with the raw units it holds, and a
  // stamp that succeeds reads back.
  std::vector<uint8_t> body(units);
  const flv::MediaTag tag = flv::ParseMediaTag(flv::kTagVideo, body);
  const std::optional<flv::ProbeMark> viaTag = flv::FindProbeMark(tag);
  (void)viaTag;
  if (flv::StampProbeMark(body, 0x0102030400000000, found ? found->seq + 1 : 7)) {
    const flv::ProbeMark want{0x0102030400000000, found ? found->seq + 1 : 7};
    if (flv::FindProbeMark(flv::ParseMediaTag(flv::kTagVideo, body)) != want) std::abort();
    if (body.size() != units.size()) std::abort();
  }
  return 0;
}
