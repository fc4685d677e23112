#include "protocol/amf/amf.h"

namespace pacelens::amf {

std::pair<size_t, Error> Encoder::EncodeAmf0(ByteSink& w, const Value& val) const { return {}; }
std::pair<size_t, Error> Encoder::EncodeAmf0Null(ByteSink& w) const { return {}; }
std::pair<size_t, Error> Encoder::EncodeAmf0Number(ByteSink& w, double val, bool encodeMarker) const { return {}; }
std::pair<size_t, Error> Encoder::EncodeAmf0Boolean(ByteSink& w, bool val, bool encodeMarker) const { return {}; }
std::pair<size_t, Error> Encoder::EncodeAmf0String(ByteSink& w, std::string_view val, bool encodeMarker) const { return {}; }
std::pair<size_t, Error> Encoder::EncodeAmf0LongString(ByteSink& w, std::string_view val, bool encodeMarker) const { return {}; }
std::pair<size_t, Error> Encoder::EncodeAmf0Object(ByteSink& w, const Object& val, bool encodeMarker) const { return {}; }
std::pair<size_t, Error> Encoder::EncodeAmf0StrictArray(ByteSink& w, const Array& val, bool encodeMarker) const { return {}; }
std::pair<size_t, Error> Encoder::encodeAmf0Bytes(ByteSink& w, const Bytes& val) const { return {}; }

}  // namespace pacelens::amf
