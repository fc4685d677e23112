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

}  // namespace pacelens::amf
