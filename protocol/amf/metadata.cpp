#include "protocol/amf/metadata.h"

#include <cmath>

#include "protocol/amf/amf.h"
#include "utils/log/log.h"

namespace pacelens::amf {

namespace detail {

void encodeSetDataFrame(ByteSink& w) {
  Encoder enc;
  auto [n, err] = enc.Encode(w, "@setDataFrame", kAmf0);
  // The error text may hold anything, '%' included: it is an argument, never the format.
  if (err) log::Error("%s", err);
}

}  // namespace detail

namespace {

std::vector<uint8_t> makeSetDataFrame() {
  MemoryWriter w;
  detail::encodeSetDataFrame(w);
  return std::move(w.data());
}

// Built during static initialisation, before the entry runs.
const std::vector<uint8_t> kSetDataFrame = makeSetDataFrame();

}  // namespace

const std::vector<uint8_t>& SetDataFrame() { return kSetDataFrame; }

std::optional<uint32_t> MetadataCodecId(const Object& meta, std::string_view key) {
  const Value* v = meta.Find(key);
  if (!v) return std::nullopt;
  if (const std::string* s = v->asString()) {
    if (s->size() != 4) return std::nullopt;
    uint32_t fourCC = 0;
    for (unsigned char c : *s) fourCC = fourCC << 8 | c;
    return fourCC;
  }
  const std::optional<double> d = v->toDouble();
  if (!d || !(*d >= 0 && *d <= 4294967295.0) || std::trunc(*d) != *d) return std::nullopt;
  return static_cast<uint32_t>(*d);
}

MetadataCodecs ReadMetadataCodecs(const Object& meta) {
  return {MetadataCodecId(meta, "videocodecid"), MetadataCodecId(meta, "audiocodecid")};
}

}  // namespace pacelens::amf
