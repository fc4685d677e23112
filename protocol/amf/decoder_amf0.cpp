// AMF0 decoding. Every step returns, next to an error, the empty value of its type;
// nested failures are wrapped once per level, outermost first.
#include "protocol/amf/amf.h"

namespace pacelens::amf {

namespace {

// refCache only records what was begun; one shared empty value per kind keeps the
// record to a pointer per entry.
const Value& emptyObjectRecord() {
  // Built on the first call and then shared by all decoders. Pushing it into refCache_ copies a
  // Value, which adds a share of the one immutable Object.
  static const Value v{Object()};
  return v;
}
const Value& emptyArrayRecord() {
  static const Value v{Array()};
  return v;
}
const Value& emptyTypedObjectRecord() {
  static const Value v{TypedObject()};
  return v;
}

}  // namespace

// The check comes before the increment, so a refused call leaves depth_ as it was and must not be
// paired with leave(). With the limit at 128, the 128th open container is accepted and the 129th
// is refused.
Error Decoder::enter(Version ver) {
  if (depth_ >= kMaxNestingDepth) {
    return Errorf(ErrorKind::kLimit, "decode amf%d: nesting deeper than %d levels",
                  ver == kAmf0 ? 0 : 3, kMaxNestingDepth);
  }
  ++depth_;
  return {};
}

// Consumes the marker byte itself, which is why the steps below are called with decodeMarker
// false; true would make them take a payload byte for a marker. A failed scalar step yields its
// zero or empty value rather than null, and DecodeAmf0Cmd depends on that for names.
std::pair<Value, Error> Decoder::DecodeAmf0(ByteSource& r) {
  auto [marker, err] = ReadMarker(r);
  if (err) return {Value(), err};

  // Containers count towards the nesting bound while their contents are read.
  auto nested = [this]<typename F>(F&& step) -> std::pair<Value, Error> {
    // Failures come back as values, so leave() also runs after a failed step and depth_ returns to
    // its earlier level. Without that, each bad container would permanently lower the depth left
    // to later messages on this decoder.
    if (Error derr = enter(kAmf0)) return {Value(), derr};
    auto [v, e] = step();
    leave();
    return {Value(std::move(v)), std::move(e)};
  };

  switch (marker) {
    case kAmf0NumberMarker: {
      auto [v, e] = DecodeAmf0Number(r, false);
      return {Value(v), e};
    }
    case kAmf0BooleanMarker: {
      auto [v, e] = DecodeAmf0Boolean(r, false);
      return {Value(v), e};
    }
    case kAmf0StringMarker: {
      auto [v, e] = DecodeAmf0String(r, false);
      return {Value(std::move(v)), e};
    }
    // Only containers reached through this switch are counted. A direct call to DecodeAmf0Object
    // does not count its own level, though the values inside it still pass through here.
    case kAmf0ObjectMarker:
      return nested([&] { return DecodeAmf0Object(r, false); });
    case kAmf0MovieclipMarker:
      return {Value(), Error("decode amf0: unsupported type movieclip")};
    case kAmf0NullMarker:
      return DecodeAmf0Null(r, false);
    case kAmf0UndefinedMarker:
      return DecodeAmf0Undefined(r, false);
    case kAmf0ReferenceMarker:
      return {Value(), Error("decode amf0: unsupported type reference")};
    case kAmf0EcmaArrayMarker:
      return nested([&] { return DecodeAmf0EcmaArray(r, false); });
    case kAmf0StrictArrayMarker:
      return nested([&] { return DecodeAmf0StrictArray(r, false); });
    case kAmf0DateMarker: {
      auto [v, e] = DecodeAmf0Date(r, false);
      // The date is handed on as a plain double, so the resulting Value is a kNumber that cannot
      // be told from an AMF0 number.
      return {Value(v), e};
    }
    case kAmf0LongStringMarker: {
      auto [v, e] = DecodeAmf0LongString(r, false);
      // Long strings and XML documents become kString values just like short strings; the wire
      // form is not kept.
      return {Value(std::move(v)), e};
    }
    case kAmf0UnsupportedMarker:
      return DecodeAmf0Unsupported(r, false);
    case kAmf0RecordsetMarker:
      return {Value(), Error("decode amf0: unsupported type recordset")};
    case kAmf0XmlDocumentMarker: {
      auto [v, e] = DecodeAmf0XmlDocument(r, false);
      return {Value(std::move(v)), e};
    }
    case kAmf0TypedObjectMarker:
      return nested([&] { return DecodeAmf0TypedObject(r, false); });
    case kAmf0AcmPlusObjectMarker:
      // Switches to AMF3 for a single value, with DecodeAmf3 left to handle the AMF3 marker that
      // follows. An enclosing AMF0 container then carries on in AMF0.
      return DecodeAmf3(r);
    default:
      // An object end marker found where a value should start also lands here, as "unsupported
      // type 9".
      return {Value(), Errorf("decode amf0: unsupported type %d", marker)};
  }
}

//  number: 0x00 | 8-byte IEEE 754 double
std::pair<double, Error> Decoder::DecodeAmf0Number(ByteSource& r, bool decodeMarker) {
  // With decodeMarker false the payload starts at once, which lets DecodeAmf0Date reuse this step
  // for its 8 bytes. The bytes 3F F0 followed by six zero bytes give 1.0.
  if (Error err = AssertMarker(r, decodeMarker, kAmf0NumberMarker)) return {0, err};
  double v = 0;
  if (Error err = ReadFloat64(r, v)) {
    return {0, Errorf("amf0 decode: unable to read number: %s", err)};
  }
  return {v, {}};
}

//  boolean: 0x01 | 0x00 or 0x01
std::pair<bool, Error> Decoder::DecodeAmf0Boolean(ByteSource& r, bool decodeMarker) {
  if (Error err = AssertMarker(r, decodeMarker, kAmf0BooleanMarker)) return {false, err};
  auto [b, err] = ReadByte(r);
  if (err) return {false, err};
  // Only 0 and 1 are accepted. Another byte is an error rather than true, and it has been consumed
  // by then.
  if (b == kAmf0BooleanFalse) return {false, {}};
  if (b == kAmf0BooleanTrue) return {true, {}};
  return {false, Errorf("decode amf0: unexpected value %v for boolean", b)};
}

//  string: 0x02 | u16 length | bytes
std::pair<std::string, Error> Decoder::DecodeAmf0String(ByteSource& r, bool decodeMarker) {
  if (Error err = AssertMarker(r, decodeMarker, kAmf0StringMarker)) return {{}, err};
  // The length counts bytes, not characters: 00 03 66 6F 6F is "foo". A length of 0 gives an empty
  // string without an error, which DecodeAmf0Object needs to recognise the end of an object.
  uint16_t n = 0;
  if (Error err = ReadUint16(r, n)) {
    return {{}, Errorf("decode amf0: unable to decode string length: %s", err)};
  }
  auto [s, err] = ReadString(r, n);
  if (err) return {{}, Errorf("decode amf0: unable to decode string value: %s", err)};
  return {std::move(s), {}};
}

//  object: 0x03 | (u16 key length | key | value)* | 0x00 0x00 0x09
std::pair<Object, Error> Decoder::DecodeAmf0Object(ByteSource& r, bool decodeMarker) {
  if (Error err = AssertMarker(r, decodeMarker, kAmf0ObjectMarker)) return {Object(), err};
  Object obj;
  // Recorded before the entries are read, so an outer object precedes the ones nested in it, and
  // the record stays even if decoding fails later.
  refCache_.push_back(emptyObjectRecord());
  for (;;) {
    // Keys carry no string marker on the wire, only the length and the bytes.
    auto [key, kerr] = DecodeAmf0String(r, false);
    if (kerr) return {Object(), kerr};
    // An empty key is the end signal and must be followed by 0x09, so a property with an empty
    // name cannot be decoded. After the object marker, 00 01 61 05 00 00 09 reads as key "a" with
    // null, then the end.
    if (key.empty()) {
      if (Error err = AssertMarker(r, true, kAmf0ObjectEndMarker)) {
        return {Object(), Errorf("decode amf0: expected object end marker: %s", err)};
      }
      return {std::move(obj), {}};
    }
    auto [v, verr] = DecodeAmf0(r);
    // Entries already read are dropped; the caller gets an empty Object with the error, not a
    // partial one.
    if (verr) return {Object(), Errorf("decode amf0: unable to decode object value: %s", verr)};
    obj.Set(std::move(key), std::move(v));
  }
}

// Null, undefined and unsupported all decode to the same null Value, so the difference between
// them is lost to the caller.
std::pair<Value, Error> Decoder::DecodeAmf0Null(ByteSource& r, bool decodeMarker) {
  return {Value(), AssertMarker(r, decodeMarker, kAmf0NullMarker)};
}

std::pair<Value, Error> Decoder::DecodeAmf0Undefined(ByteSource& r, bool decodeMarker) {
  return {Value(), AssertMarker(r, decodeMarker, kAmf0UndefinedMarker)};
}

//  ECMA array: 0x08 | u32 count (a hint, ignored) | entries as an object
std::pair<Object, Error> Decoder::DecodeAmf0EcmaArray(ByteSource& r, bool decodeMarker) {
  if (Error err = AssertMarker(r, decodeMarker, kAmf0EcmaArrayMarker)) return {Object(), err};
  // The four bytes have to be consumed to reach the first key, but the end marker alone decides
  // how many entries are read: a count of 0 before three entries still yields three.
  uint32_t count = 0;
  (void)ReadUint32(r, count);
  // Called directly rather than through DecodeAmf0, so the array counts as one nesting level, and
  // its entry in refCache_ is an object record.
  auto [obj, err] = DecodeAmf0Object(r, false);
  if (err) return {Object(), Errorf("decode amf0: unable to decode ecma array object: %s", err)};
  return {std::move(obj), {}};
}

//  strict array: 0x0A | u32 count | values
std::pair<Array, Error> Decoder::DecodeAmf0StrictArray(ByteSource& r, bool decodeMarker) {
  if (Error err = AssertMarker(r, decodeMarker, kAmf0StrictArrayMarker)) return {Array(), err};
  uint32_t count = 0;
  // Unlike the ECMA array count, this one is binding, since strict arrays have no end marker. A
  // count of 0 gives an empty array without reading further.
  if (Error err = ReadUint32(r, count)) {
    return {Array(), Errorf("decode amf0: unable to decode strict array length: %s", err)};
  }
  refCache_.push_back(emptyArrayRecord());
  // Nothing is reserved from the count: every element takes at least one byte, so
  // the array can only grow as far as the body reaches.
  Array arr;
  // For a count of 2 followed by 05 05 the result is two nulls. If the body ends or an element
  // fails before the count is reached, the whole array is given up.
  for (uint32_t i = 0; i < count; ++i) {
    auto [v, err] = DecodeAmf0(r);
    if (err) return {Array(), Errorf("decode amf0: unable to decode strict array object: %s", err)};
    arr.push_back(std::move(v));
  }
  return {std::move(arr), {}};
}

//  date: 0x0B | 8-byte double, ms since the epoch | 2 bytes time zone (dropped)
std::pair<double, Error> Decoder::DecodeAmf0Date(ByteSource& r, bool decodeMarker) {
  if (Error err = AssertMarker(r, decodeMarker, kAmf0DateMarker)) return {0, err};
  auto [v, err] = DecodeAmf0Number(r, false);
  if (err) return {0, Errorf("decode amf0: unable to decode float in date: %s", err)};
  // The time zone bytes are read although unused; otherwise the next value would start two bytes
  // early. With its marker a date takes 1 + 8 + 2 = 11 bytes.
  auto [tz, tzerr] = ReadBytes(r, 2);
  if (tzerr) return {0, Errorf("decode amf0: unable to read 2 trail bytes in date: %s", tzerr)};
  return {v, {}};
}

//  long string: 0x0C | u32 length | bytes
std::pair<std::string, Error> Decoder::DecodeAmf0LongString(ByteSource& r, bool decodeMarker) {
  if (Error err = AssertMarker(r, decodeMarker, kAmf0LongStringMarker)) return {{}, err};
  // The 32-bit length is the only difference in layout from a plain string, whose 16-bit length
  // ends at 65535.
  uint32_t n = 0;
  if (Error err = ReadUint32(r, n)) {
    return {{}, Errorf("decode amf0: unable to decode long string length: %s", err)};
  }
  auto [s, err] = ReadString(r, n);
  if (err) return {{}, Errorf("decode amf0: unable to decode long string value: %s", err)};
  return {std::move(s), {}};
}

std::pair<Value, Error> Decoder::DecodeAmf0Unsupported(ByteSource& r, bool decodeMarker) {
  return {Value(), AssertMarker(r, decodeMarker, kAmf0UnsupportedMarker)};
}

std::pair<std::string, Error> Decoder::DecodeAmf0XmlDocument(ByteSource& r, bool decodeMarker) {
  if (Error err = AssertMarker(r, decodeMarker, kAmf0XmlDocumentMarker)) return {{}, err};
  // After its own marker an XML document is laid out as a long string without the 0x0C byte, hence
  // false. Failures therefore carry the long string messages.
  return DecodeAmf0LongString(r, false);
}

//  typed object: 0x10 | u16 class name length | class name | entries as an object
std::pair<TypedObject, Error> Decoder::DecodeAmf0TypedObject(ByteSource& r, bool decodeMarker) {
  if (Error err = AssertMarker(r, decodeMarker, kAmf0TypedObjectMarker)) {
    return {TypedObject(), err};
  }
  // DecodeAmf0Object adds a record of its own, so a typed object whose name can be read leaves two
  // entries in refCache_, this one first.
  refCache_.push_back(emptyTypedObjectRecord());
  auto [name, nerr] = DecodeAmf0String(r, false);
  if (nerr) {
    return {TypedObject(), Errorf("decode amf0: typed object unable to determine type: %s", nerr)};
  }
  auto [obj, oerr] = DecodeAmf0Object(r, false);
  if (oerr) {
    // The class name is kept when the entries fail, so the caller can still tell which class was
    // being read; the Object beside it is empty.
    return {TypedObject{std::move(name), Object()},
            Errorf("decode amf0: typed object unable to determine object: %s", oerr)};
  }
  // As an example, 10 00 01 61 00 00 09 gives Type "a" and no entries.
  return {TypedObject{std::move(name), std::move(obj)}, {}};
}

}  // namespace pacelens::amf
