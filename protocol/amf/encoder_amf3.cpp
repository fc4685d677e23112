#include "protocol/amf/amf.h"

namespace pacelens::amf {

std::pair<size_t, Error> Encoder::EncodeAmf3(ByteSink& w, const Value& val) const { return {}; }
std::pair<size_t, Error> Encoder::EncodeAmf3Null(ByteSink& w, bool encodeMarker) const { return {}; }
std::pair<size_t, Error> Encoder::EncodeAmf3True(ByteSink& w, bool encodeMarker) const { return {}; }
std::pair<size_t, Error> Encoder::EncodeAmf3False(ByteSink& w, bool encodeMarker) const { return {}; }
std::pair<size_t, Error> Encoder::EncodeAmf3Integer(ByteSink& w, uint32_t val, bool encodeMarker) const { return {}; }
std::pair<size_t, Error> Encoder::EncodeAmf3Double(ByteSink& w, double val, bool encodeMarker) const { return {}; }
std::pair<size_t, Error> Encoder::EncodeAmf3String(ByteSink& w, std::string_view val, bool encodeMarker) const { return {}; }
std::pair<size_t, Error> Encoder::EncodeAmf3Date(ByteSink& w, TimePoint val, bool encodeMarker) const { return {}; }
std::pair<size_t, Error> Encoder::EncodeAmf3Array(ByteSink& w, const Array& val, bool encodeMarker) const { return {}; }
std::pair<size_t, Error> Encoder::EncodeAmf3Object(ByteSink& w, const TypedObject& val, bool encodeMarker) const { return {}; }
std::pair<size_t, Error> Encoder::encodeAmf3Utf8(ByteSink& w, std::string_view val) const { return {}; }
std::pair<size_t, Error> Encoder::encodeAmf3Uint29(ByteSink& w, uint32_t val) const { return {}; }
std::pair<size_t, Error> Encoder::encodeAmf3Bytes(ByteSink& w, const Bytes& val) const { return {}; }

}  // namespace pacelens::amf
