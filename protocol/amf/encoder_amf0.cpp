// AMF0 encoding. Every marker, length and payload is its own write, so callers hand
// the encoder an in-memory buffer and send that buffer as one message.
#include <cstdint>
#include <limits>

#include "protocol/amf/amf.h"
#include "utils/bytes.h"

namespace pacelens::amf {

// Turns a Value into AMF0 bytes by switching on its kind and passing it to the writer for that
// kind. Object and strict array writers come back here for each value they hold, so nested data is
// written depth first, straight into the sink. Each call returns the bytes it counted next to an
// Error. Nothing already written is taken back on failure, and the count may then fall short of
// what reached the sink, so the output is usable only when the Error is empty. No state is kept
// between calls.
std::pair<size_t, Error> Encoder::EncodeAmf0(ByteSink& w, const Value& val) const {
  using K = Value::Kind;
  switch (val.kind()) {
    case K::kNull:
      return EncodeAmf0Null(w);
    case K::kString: {
      const std::string& s = *val.asString();
      // The short form holds up to 65535 bytes; a string of 65536 takes the long form with its
      // 32-bit length.
      if (s.size() <= kAmf0StringMax) return EncodeAmf0String(w, s, true);
      return EncodeAmf0LongString(w, s, true);
    }
    case K::kBool:
      return EncodeAmf0Boolean(w, *val.asBool(), true);
    case K::kInt8:
    case K::kInt16:
    case K::kInt32:
    case K::kInt64:
    case K::kInt:
    case K::kUint8:
    case K::kUint16:
    case K::kUint32:
    case K::kUint64:
    case K::kUint:
    case K::kFloat32:
    case K::kNumber:
      // Unsigned values of 2^63 and above stay positive; beyond 2^53 integers lose
      // their low bits.
      return EncodeAmf0Number(w, *val.toDouble(), true);
    case K::kArray:
      return EncodeAmf0StrictArray(w, *val.asArray(), true);
    case K::kBytes:
      return encodeAmf0Bytes(w, *val.asBytes());
    case K::kObject:
      return EncodeAmf0Object(w, *val.asObject(), true);
    // Typed objects and times are refused before a marker is written, so the sink is untouched by
    // this call. Inside a container, the bytes written before them remain.
    case K::kTypedObject:
      return {0, Error("encode amf0: unsupported type typed object")};
    case K::kTime:
      return {0, Error("encode amf0: unable to create object from map")};
    // Leaves the switch for the shared error below. There is no default case, so a kind added to
    // the enum without a case here ends in that error too.
    case K::kUintptr:
      break;
  }
  return {0, Errorf("encode amf0: unsupported type %s", val.typeName())};
}

std::pair<size_t, Error> Encoder::EncodeAmf0Null(ByteSink& w) const {
  if (Error err = WriteMarker(w, kAmf0NullMarker)) return {0, err};
  return {1, {}};
}

std::pair<size_t, Error> Encoder::EncodeAmf0Number(ByteSink& w, double val,
                                                   bool encodeMarker) const {
  size_t n = 0;
  if (encodeMarker) {
    if (Error err = WriteMarker(w, kAmf0NumberMarker)) return {0, err};
    n = 1;
  }
  uint8_t b[8];
  PutFloat64(b, val);
  // A failed write counts only the marker, even if part of the eight bytes went out.
  if (IoResult res = WriteBytes(w, b); res.err) return {n, res.err};
  return {n + 8, {}};
}

std::pair<size_t, Error> Encoder::EncodeAmf0Boolean(ByteSink& w, bool val,
                                                    bool encodeMarker) const {
  size_t n = 0;
  if (encodeMarker) {
    if (Error err = WriteMarker(w, kAmf0BooleanMarker)) return {0, err};
    n = 1;
  }
  const uint8_t b = val ? kAmf0BooleanTrue : kAmf0BooleanFalse;
  IoResult res = WriteBytes(w, std::span<const uint8_t>(&b, 1));
  // Count and error are passed on together, so a failed write gives 1 with the marker and 0
  // without, plus whatever the sink reported.
  return {n + res.n, res.err};
}


//  string: 0x02 | u16 length | bytes
std::pair<size_t, Error> Encoder::EncodeAmf0String(ByteSink& w, std::string_view val,
                                                   bool encodeMarker) const {
  size_t n = 0;
  if (encodeMarker) {
    if (Error err = WriteMarker(w, kAmf0StringMarker)) return {0, err};
    n = 1;
  }
  // A length that does not fit would be cut short and the bytes after it read as
  // values, so such a string (an object key, say) is refused.
  if (val.size() > kAmf0StringMax) {
    // The marker is already in the sink when the length is refused, hence n and not 0. Cast to 16
    // bits, 65536 would become 0.
    return {n, Errorf("encode amf0: unable to encode string length: %d bytes do not fit in 16 bits",
                      val.size())};
  }
  uint8_t len[2];
  be::PutUint16(len, static_cast<uint16_t>(val.size()));
  if (IoResult res = WriteBytes(w, len); res.err) {
    return {n, Errorf("encode amf0: unable to encode string length: %s", res.err)};
  }
  IoResult res = WriteBytes(w, BytesOf(val));
  if (res.err) return {n + 2, Errorf("encode amf0: unable to encode string value: %s", res.err)};
  return {n + 2 + res.n, {}};
}

//  long string: 0x0C | u32 length | bytes
std::pair<size_t, Error> Encoder::EncodeAmf0LongString(ByteSink& w, std::string_view val,
                                                       bool encodeMarker) const {
  size_t n = 0;
  if (encodeMarker) {
    if (Error err = WriteMarker(w, kAmf0LongStringMarker)) return {0, err};
    n = 1;
  }
  if (val.size() > std::numeric_limits<uint32_t>::max()) {
    return {n, Errorf("encode amf0: unable to encode long string length: %d bytes do not fit in 32 "
                      "bits",
                      val.size())};
  }
  uint8_t len[4];
  be::PutUint32(len, static_cast<uint32_t>(val.size()));
  if (IoResult res = WriteBytes(w, len); res.err) {
    return {n, Errorf("encode amf0: unable to encode long string length: %s", res.err)};
  }
  IoResult res = WriteBytes(w, BytesOf(val));
  if (res.err) {
    return {n + 4, Errorf("encode amf0: unable to encode long string value: %s", res.err)};
  }
  return {n + 4 + res.n, {}};
}

//  object: 0x03 | (u16 key length | key | value)* in key-list order | 0x00 0x00 0x09
std::pair<size_t, Error> Encoder::EncodeAmf0Object(ByteSink& w, const Object& val,
                                                   bool encodeMarker) const {
  size_t n = 0;
  if (encodeMarker) {
    if (Error err = WriteMarker(w, kAmf0ObjectMarker)) return {0, err};
    n = 1;
  }
  // Stands in for a listed key that the map does not hold, so that every key written is followed
  // by a value.
  static const Value kNull;
  // A key set twice is listed twice, so it is written twice, both times with the later value.
  for (const std::string& key : val.keys()) {
    // Keys carry no marker and have no long form: one over 65535 bytes fails the whole object.
    auto [kn, kerr] = EncodeAmf0String(w, key, false);
    if (kerr) return {n, Errorf("encode amf0: unable to encode object key: %s", kerr)};
    const Value* v = val.Find(key);
    auto [vn, verr] = EncodeAmf0(w, v ? *v : kNull);
    // The key is counted but the bytes of a partly written value are not.
    if (verr) return {n + kn, Errorf("encode amf0: unable to encode object value: %s", verr)};
    n += kn + vn;
  }
  // An empty key is just the length 00 00, which together with the marker 09 ends the object. An
  // empty object is therefore 03 00 00 09, four bytes.
  if (auto [en, eerr] = EncodeAmf0String(w, "", false); eerr) {
    return {n, Errorf("encode amf0: unable to encode object empty string: %s", eerr)};
  }
  if (Error err = WriteMarker(w, kAmf0ObjectEndMarker)) {
    return {n + 2, Errorf("encode amf0: unable to object end marker: %s", err)};
  }
  return {n + 3, {}};
}

//  ECMA array: 0x08 | u32 count | (u16 key length | key | value)* | 0x00 0x00 0x09
std::pair<size_t, Error> Encoder::EncodeAmf0EcmaArray(ByteSink& w, const Object& val,
                                                      bool encodeMarker) const {
  size_t n = 0;
  if (encodeMarker) {
    if (Error err = WriteMarker(w, kAmf0EcmaArrayMarker)) return {0, err};
    n = 1;
  }
  if (val.keys().size() > std::numeric_limits<uint32_t>::max()) {
    return {n,
            Errorf("encode amf0: unable to encode ecma array length: %d keys", val.keys().size())};
  }
  uint8_t count[4];
  // Counts listed keys, repeats included, which matches the entries that the object writer goes on
  // to produce from the same list.
  be::PutUint32(count, static_cast<uint32_t>(val.keys().size()));
  if (IoResult res = WriteBytes(w, count); res.err) {
    return {n, Errorf("encode amf0: unable to encode ecma array length: %s", res.err)};
  }
  // Without its marker the object body fits here unchanged, end bytes included. One key "a"
  // holding a number takes 1 + 4 + 12 + 3 = 20 bytes. An error from the body is returned as it is,
  // so its text speaks of an object.
  auto [on, err] = EncodeAmf0Object(w, val, false);
  return {n + 4 + on, err};
}

namespace {

// strict array: 0x0A | u32 count | values
template <typename Seq, typename ElementWriter>
std::pair<size_t, Error> encodeStrictArray(ByteSink& w, const Seq& seq, bool encodeMarker,
                                           ElementWriter&& writeElement) {
  size_t n = 0;
  if (encodeMarker) {
    if (Error err = WriteMarker(w, kAmf0StrictArrayMarker)) return {0, err};
    n = 1;
  }
  if (seq.size() > std::numeric_limits<uint32_t>::max()) {
    return {n,
            Errorf("encode amf0: unable to encode strict array length: %d elements", seq.size())};
  }
  uint8_t count[4];
  // The count goes out before any element, so a failing element leaves an array in the sink that
  // is shorter than it claims.
  be::PutUint32(count, static_cast<uint32_t>(seq.size()));
  if (IoResult res = WriteBytes(w, count); res.err) {
    return {n, Errorf("encode amf0: unable to encode strict array length: %s", res.err)};
  }
  n += 4;
  for (const auto& element : seq) {
    // The writer must put out one complete value, marker included, since no end marker follows and
    // the count alone tells where the array stops.
    auto [en, err] = writeElement(element);
    if (err) return {n, Errorf("encode amf0: unable to encode strict array element: %s", err)};
    n += en;
  }
  return {n, {}};
}

}  // namespace

std::pair<size_t, Error> Encoder::EncodeAmf0StrictArray(ByteSink& w, const Array& val,
                                                        bool encodeMarker) const {
  return encodeStrictArray(w, val, encodeMarker, [&](const Value& v) { return EncodeAmf0(w, v); });
}

// A byte sequence is a strict array of numbers, one per byte.
std::pair<size_t, Error> Encoder::encodeAmf0Bytes(ByteSink& w, const Bytes& val) const {
  // Each byte costs nine, so three bytes become 5 + 27 = 32. The result has the same form as an
  // array of numbers, with nothing to mark it as bytes.
  return encodeStrictArray(w, val, true, [&](uint8_t b) { return EncodeAmf0Number(w, b, true); });
}

}  // namespace pacelens::amf
