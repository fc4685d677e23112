// Reading the fields of an onMetaData object that describe the stream's codecs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/amf/const.h"

namespace pacelens::amf {

// The codec number under key ("videocodecid" or "audiocodecid"): a legacy codec id
// (7 for AVC, 10 for AAC) or, for a FourCC codec, the FourCC as a big-endian number
// (1635135537 for "av01"). A four-character string ("av01") is taken as that FourCC.
// Missing, negative, fractional or out-of-range values give nothing.
std::optional<uint32_t> MetadataCodecId(const Object& meta, std::string_view key);

struct MetadataCodecs {
  std::optional<uint32_t> video;  // videocodecid
  std::optional<uint32_t> audio;  // audiocodecid
};
MetadataCodecs ReadMetadataCodecs(const Object& meta);

}  // namespace pacelens::amf
