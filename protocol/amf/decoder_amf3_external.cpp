#include "protocol/amf/amf.h"

namespace pacelens::amf {

std::pair<std::vector<uint8_t>, Error> readFlags(ByteSource& r) { return {}; }
std::pair<Object, Error> Decoder::decodeAsyncMessageExt(ByteSource& r) { return {}; }
std::pair<Object, Error> Decoder::decodeAsyncMessage(ByteSource& r) { return {}; }
std::pair<Object, Error> Decoder::decodeAcknowledgeMessageExt(ByteSource& r) { return {}; }
std::pair<Object, Error> Decoder::decodeAcknowledgeMessage(ByteSource& r) { return {}; }
std::pair<Object, Error> Decoder::decodeAbstractMessage(ByteSource& r) { return {}; }
std::pair<Value, Error> Decoder::decodeArrayCollection(ByteSource& r) { return {}; }
Error Decoder::decodeExternal(ByteSource& r, Object& obj, const std::vector<std::vector<std::string>>& fieldGroups) { return {}; }

}  // namespace pacelens::amf
