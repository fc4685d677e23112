// Bodies of the externalizable Flex messaging classes. A body is a series of flag
// bytes, then one AMF3 value for each field the bits announce:
//
//   flags: 1xxxxxxx 1xxxxxxx ... 0xxxxxxx   (bit 7 = another flag byte follows)
//   then, byte by byte and from bit 0 up, the value of every announced field
#include "protocol/amf/amf.h"

namespace pacelens::amf {

namespace {

using Groups = std::vector<std::vector<std::string>>;

// The outer index is the flag byte and the inner one the bit, so a name's position is its meaning
// on the wire: a first flag byte of 0x11 announces body (bit 0) and messageId (bit 4). Reordering
// the names would mislabel values.
const Groups& abstractMessageFields() {
  static const Groups groups = {
      {"body", "clientId", "destination", "headers", "messageId", "timeStamp", "timeToLive"},
      {"clientIdBytes", "messageIdBytes"},
  };
  return groups;
}

const Groups& asyncMessageFields() {
  static const Groups groups = {{"correlationId", "correlationIdBytes"}};
  return groups;
}

// With no names listed, values announced by bits 0 to 5 are stored under extra_ names.
const Groups& acknowledgeMessageFields() {
  static const Groups groups;
  return groups;
}

}  // namespace

// Gives at least one byte on success. 0x81 0x02 yields two bytes, as bit 7 of the first asks for
// another.
std::pair<std::vector<uint8_t>, Error> readFlags(ByteSource& r) {
  std::vector<uint8_t> flags;
  for (;;) {
    auto [b, err] = ReadBytes(r, 1);
    if (err) return {std::move(flags), Errorf("unable to read flags: %s", err)};
    flags.push_back(b[0]);
    if ((b[0] & 0x80) == 0) return {std::move(flags), {}};
  }
}

// Reads one class level: all its flag bytes, then its values. obj is filled in place, so fields
// read before a failure stay in it, and a field whose bit is clear is not set at all.
Error Decoder::decodeExternal(ByteSource& r, Object& obj, const Groups& fieldGroups) {
  auto [flags, err] = readFlags(r);
  if (err) return Errorf("unable to read flags: %s", err);
  for (size_t i = 0; i < flags.size(); ++i) {
    const uint8_t flag = flags[i];
    static const std::vector<std::string> kNone;
    const auto& names = i < fieldGroups.size() ? fieldGroups[i] : kNone;
    const size_t n = names.size();
    for (size_t j = 0; j < n; ++j) {
      if ((flag >> j & 1) == 0) continue;
      auto [v, verr] = DecodeAmf3(r);
      if (verr) {
        return Errorf("unable to decode external field %s %d %d (%#v): %s", names[j], i, j, flags,
                      verr);
      }
      obj.Set(names[j], std::move(v));
    }
    // Bits no name covers still announce a value, up to bit 5.
    if (n < 8 && (flag >> n) != 0) {
      // For a first async flag byte of 0x0C, n is 2, and bits 2 and 3 become extra_0_2 and
      // extra_0_3. Such values must be read even without a name, or the next reader would start in
      // the middle of them.
      for (size_t j = n; j <= 5; ++j) {
        if ((flag >> j & 1) == 0) continue;
        auto [v, verr] = DecodeAmf3(r);
        if (verr) {
          return Errorf("unable to decode post-external field %d %d (%#v): %s", i, j, flags, verr);
        }
        obj.Set(Format("extra_%d_%d", i, j), std::move(v));
      }
    }
  }
  return {};
}

std::pair<Object, Error> Decoder::decodeAbstractMessage(ByteSource& r) {
  Object obj;
  if (Error err = decodeExternal(r, obj, abstractMessageFields())) {
    return {std::move(obj), Errorf("unable to decode abstract external: %s", err)};
  }
  return {std::move(obj), {}};
}

// Levels follow each other from the base class outward, each with its own flag bytes, and fill one
// object.
std::pair<Object, Error> Decoder::decodeAsyncMessage(ByteSource& r) {
  auto [obj, err] = decodeAbstractMessage(r);
  if (err) return {std::move(obj), Errorf("unable to decode abstract for async: %s", err)};
  if (Error xerr = decodeExternal(r, obj, asyncMessageFields())) {
    return {std::move(obj), Errorf("unable to decode async external: %s", xerr)};
  }
  return {std::move(obj), {}};
}

std::pair<Object, Error> Decoder::decodeAsyncMessageExt(ByteSource& r) {
  return decodeAsyncMessage(r);
}

std::pair<Object, Error> Decoder::decodeAcknowledgeMessage(ByteSource& r) {
  auto [obj, err] = decodeAsyncMessage(r);
  if (err) return {std::move(obj), Errorf("unable to decode async for ack: %s", err)};
  // Needed although this level names no fields: its flag bytes are in the stream and would
  // otherwise be taken for the next value.
  if (Error xerr = decodeExternal(r, obj, acknowledgeMessageFields())) {
    return {std::move(obj), Errorf("unable to decode ack external: %s", xerr)};
  }
  return {std::move(obj), {}};
}

std::pair<Object, Error> Decoder::decodeAcknowledgeMessageExt(ByteSource& r) {
  return decodeAcknowledgeMessage(r);
}

// The wrapper is dropped and its child returned as it is. The child has its own marker, so an
// inline array also takes an entry of its own, after the collection's slot.
std::pair<Value, Error> Decoder::decodeArrayCollection(ByteSource& r) {
  auto [v, err] = DecodeAmf3(r);
  if (err) return {std::move(v), Errorf("cannot decode child of array collection: %s", err)};
  return {std::move(v), {}};
}

}  // namespace pacelens::amf
