#include "protocol/amf/amf.h"

namespace pacelens::amf {

std::pair<Value, Error> Decoder::DecodeAmf0(ByteSource& r) { return {}; }
std::pair<double, Error> Decoder::DecodeAmf0Number(ByteSource& r, bool decodeMarker) { return {}; }
std::pair<bool, Error> Decoder::DecodeAmf0Boolean(ByteSource& r, bool decodeMarker) { return {}; }
std::pair<std::string, Error> Decoder::DecodeAmf0String(ByteSource& r, bool decodeMarker) { return {}; }
std::pair<Object, Error> Decoder::DecodeAmf0Object(ByteSource& r, bool decodeMarker) { return {}; }
std::pair<Value, Error> Decoder::DecodeAmf0Null(ByteSource& r, bool decodeMarker) { return {}; }
std::pair<Value, Error> Decoder::DecodeAmf0Undefined(ByteSource& r, bool decodeMarker) { return {}; }
std::pair<Object, Error> Decoder::DecodeAmf0EcmaArray(ByteSource& r, bool decodeMarker) { return {}; }
std::pair<Array, Error> Decoder::DecodeAmf0StrictArray(ByteSource& r, bool decodeMarker) { return {}; }
std::pair<double, Error> Decoder::DecodeAmf0Date(ByteSource& r, bool decodeMarker) { return {}; }
std::pair<std::string, Error> Decoder::DecodeAmf0LongString(ByteSource& r, bool decodeMarker) { return {}; }
std::pair<Value, Error> Decoder::DecodeAmf0Unsupported(ByteSource& r, bool decodeMarker) { return {}; }
std::pair<std::string, Error> Decoder::DecodeAmf0XmlDocument(ByteSource& r, bool decodeMarker) { return {}; }
std::pair<TypedObject, Error> Decoder::DecodeAmf0TypedObject(ByteSource& r, bool decodeMarker) { return {}; }

}  // namespace pacelens::amf
