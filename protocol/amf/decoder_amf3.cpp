#include "protocol/amf/amf.h"

namespace pacelens::amf {

std::pair<Value, Error> Decoder::DecodeAmf3(ByteSource& r) { return {}; }
std::pair<Value, Error> Decoder::DecodeAmf3Undefined(ByteSource& r, bool decodeMarker) { return {}; }
std::pair<Value, Error> Decoder::DecodeAmf3Null(ByteSource& r, bool decodeMarker) { return {}; }
std::pair<bool, Error> Decoder::DecodeAmf3False(ByteSource& r, bool decodeMarker) { return {}; }
std::pair<bool, Error> Decoder::DecodeAmf3True(ByteSource& r, bool decodeMarker) { return {}; }
std::pair<int32_t, Error> Decoder::DecodeAmf3Integer(ByteSource& r, bool decodeMarker) { return {}; }
std::pair<double, Error> Decoder::DecodeAmf3Double(ByteSource& r, bool decodeMarker) { return {}; }
std::pair<std::string, Error> Decoder::DecodeAmf3String(ByteSource& r, bool decodeMarker) { return {}; }
std::pair<TimePoint, Error> Decoder::DecodeAmf3Date(ByteSource& r, bool decodeMarker) { return {}; }
std::pair<Array, Error> Decoder::DecodeAmf3Array(ByteSource& r, bool decodeMarker) { return {}; }
std::pair<Value, Error> Decoder::DecodeAmf3Object(ByteSource& r, bool decodeMarker) { return {}; }
std::pair<std::string, Error> Decoder::DecodeAmf3Xml(ByteSource& r, bool decodeMarker) { return {}; }
std::pair<Bytes, Error> Decoder::DecodeAmf3ByteArray(ByteSource& r, bool decodeMarker) { return {}; }
std::pair<uint32_t, Error> Decoder::decodeU29(ByteSource& r) { return {}; }
std::tuple<bool, uint32_t, Error> Decoder::decodeReferenceInt(ByteSource& r) { return {}; }
std::pair<std::shared_ptr<const std::string>, Error> Decoder::decodeAmf3SharedString(ByteSource& r) { return {}; }
Error Decoder::enter(Version ver) { return {}; }

}  // namespace pacelens::amf
