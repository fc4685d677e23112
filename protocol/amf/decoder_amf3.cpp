// AMF3 decoding. Strings, objects and traits may be sent as references to earlier
// occurrences; the order in which entries join the tables below decides whether they
// line up with the sender's, so each step adds its entry exactly where noted.
#include <algorithm>
#include <cmath>
#include <limits>

#include "protocol/amf/amf.h"

namespace pacelens::amf {

// Callers run this before indexing a table, since the index comes straight from the input. Valid
// indexes run from 0 to size - 1: with 3 entries, 2 passes and 3 is refused, and an empty table
// refuses every index.
Error Decoder::checkRef(const char* table, uint32_t index, size_t size) const {
  if (index < size) return {};
  return Errorf("amf3 decode: %s reference %d out of range (table holds %d)", table, index, size);
}

// Reads one marker and hands the rest to the reader for that type, passing false for decodeMarker
// because the marker is already consumed. Container readers call back here for nested values, so
// these share one set of reference tables. Check the error first: the value beside it may be a
// placeholder or only partly read.
std::pair<Value, Error> Decoder::DecodeAmf3(ByteSource& r) {
  auto [marker, err] = ReadMarker(r);
  if (err) return {Value(), err};

  // Arrays and objects go through this wrapper because their readers recurse into DecodeAmf3.
  // Leave runs whether the step succeeded or failed, so it stays paired with enter; when enter
  // refuses, neither the step nor leave runs.
  auto nested = [this]<typename F>(F&& step) -> std::pair<Value, Error> {
    if (Error derr = enter(kAmf3)) return {Value(), derr};
    auto res = step();
    leave();
    return res;
  };

  switch (marker) {
    case kAmf3UndefinedMarker:
    case kAmf3NullMarker:
      return {Value(), {}};
    case kAmf3FalseMarker:
      return {Value(false), {}};
    case kAmf3TrueMarker:
      return {Value(true), {}};
    case kAmf3IntegerMarker: {
      auto [v, e] = DecodeAmf3Integer(r, false);
      return {Value(v), e};
    }
    case kAmf3DoubleMarker: {
      auto [v, e] = DecodeAmf3Double(r, false);
      return {Value(v), e};
    }
    case kAmf3StringMarker: {
      auto [s, e] = decodeAmf3SharedString(r);
      if (e) return {Value(std::string()), e};
      return {Value(std::move(s)), {}};
    }
    // Both XML markers carry the same body, and the result does not tell which one was sent.
    case kAmf3XmlDocMarker:
    case kAmf3XmlMarker:
      return decodeAmf3XmlValue(r);
    case kAmf3DateMarker: {
      auto [v, e] = DecodeAmf3Date(r, false);
      return {Value(v), e};
    }
    case kAmf3ArrayMarker:
      return nested([&] { return decodeAmf3ArrayValue(r); });
    case kAmf3ObjectMarker:
      return nested([&] { return DecodeAmf3Object(r, false); });
    case kAmf3ByteArrayMarker:
      return decodeAmf3ByteArrayValue(r);
    default:
      return {Value(), Errorf("decode amf3: unsupported type %d", marker)};
  }
}

std::pair<Value, Error> Decoder::DecodeAmf3Undefined(ByteSource& r, bool decodeMarker) {
  return {Value(), AssertMarker(r, decodeMarker, kAmf3UndefinedMarker)};
}

std::pair<Value, Error> Decoder::DecodeAmf3Null(ByteSource& r, bool decodeMarker) {
  return {Value(), AssertMarker(r, decodeMarker, kAmf3NullMarker)};
}

std::pair<bool, Error> Decoder::DecodeAmf3False(ByteSource& r, bool decodeMarker) {
  if (Error err = AssertMarker(r, decodeMarker, kAmf3FalseMarker)) return {false, err};
  return {false, {}};
}

std::pair<bool, Error> Decoder::DecodeAmf3True(ByteSource& r, bool decodeMarker) {
  if (Error err = AssertMarker(r, decodeMarker, kAmf3TrueMarker)) return {false, err};
  return {true, {}};
}

// U29: up to three bytes of 7 bits, high bit = more; a fourth byte carries 8 bits.
//   0xxxxxxx | 1xxxxxxx 0xxxxxxx | 1xxxxxxx 1xxxxxxx 0xxxxxxx | 1xxxxxxx 1xxxxxxx 1xxxxxxx xxxxxxxx
std::pair<uint32_t, Error> Decoder::decodeU29(ByteSource& r) {
  uint32_t v = 0;
  for (int i = 0; i < 3; ++i) {
    auto [b, err] = ReadByte(r);
    if (err) return {0, err};
    // Earlier bytes hold the higher bits: 0x81 0x00 gives 1 first, then 1 << 7 | 0 = 128.
    v = v << 7 | (b & 0x7F);
    if ((b & 0x80) == 0) return {v, {}};
  }
  // Reached only after three bytes with the high bit set, which gave 21 bits. Here the high bit is
  // data, so no mask is applied; four bytes of 0xFF give 2^29 - 1, the largest result.
  auto [b, err] = ReadByte(r);
  if (err) return {0, err};
  return {v << 8 | b, {}};
}

// Reference header: bit 0 set = inline, clear = reference; the rest is the length,
// count, flags or table index.
std::tuple<bool, uint32_t, Error> Decoder::decodeReferenceInt(ByteSource& r) {
  auto [u29, err] = decodeU29(r);
  if (err) return {false, 0, Errorf("amf3 decode: unable to decode reference int: %s", err)};
  // A header of 0x0B is 11: bit 0 is set, so it is inline with 5 left over, while 0x06 is a
  // reference to entry 3.
  return {(u29 & 1) == 0, u29 >> 1, {}};
}

std::pair<int32_t, Error> Decoder::DecodeAmf3Integer(ByteSource& r, bool decodeMarker) {
  if (Error err = AssertMarker(r, decodeMarker, kAmf3IntegerMarker)) return {0, err};
  auto [u29, err] = decodeU29(r);
  if (err) return {0, err};
  // 29-bit two's complement.
  int32_t v = static_cast<int32_t>(u29);
  // The upper half of the range stands for the negatives: 0x1FFFFFFF becomes 536870911 - 536870912
  // = -1. The cast above cannot overflow, as decodeU29 returns at most 29 bits.
  if (u29 > kAmf3IntegerMax) v -= 0x20000000;
  return {v, {}};
}

std::pair<double, Error> Decoder::DecodeAmf3Double(ByteSource& r, bool decodeMarker) {
  if (Error err = AssertMarker(r, decodeMarker, kAmf3DoubleMarker)) return {0, err};
  double v = 0;
  if (Error err = ReadFloat64(r, v)) {
    return {0, Errorf("amf3 decode: unable to read double: %s", err)};
  }
  return {v, {}};
}

// String values, array keys, type names, member names and dynamic keys are all read here, so they
// number one table together in stream order. Reading one of them another way would shift the index
// of later strings. Entries are shared pointers to const strings, so a reference copies no text.
std::pair<std::shared_ptr<const std::string>, Error> Decoder::decodeAmf3SharedString(
    ByteSource& r) {
  auto [isRef, v, err] = decodeReferenceInt(r);
  if (err) {
    return {nullptr, Errorf("amf3 decode: unable to decode string reference and length: %s", err)};
  }
  if (isRef) {
    if (Error rerr = checkRef("string", v, stringRefs_.size())) return {nullptr, rerr};
    return {stringRefs_[v], {}};
  }
  auto [s, serr] = ReadString(r, v);
  if (serr) return {nullptr, Errorf("amf3 decode: unable to read string: %s", serr)};
  auto shared = std::make_shared<const std::string>(std::move(s));
  // The empty string is never sent by reference, so it takes no entry.
  if (!shared->empty()) stringRefs_.push_back(shared);
  return {std::move(shared), {}};
}

std::pair<std::string, Error> Decoder::DecodeAmf3String(ByteSource& r, bool decodeMarker) {
  if (Error err = AssertMarker(r, decodeMarker, kAmf3StringMarker)) return {{}, err};
  auto [s, err] = decodeAmf3SharedString(r);
  if (err) return {{}, err};
  return {*s, {}};
}

std::pair<TimePoint, Error> Decoder::DecodeAmf3Date(ByteSource& r, bool decodeMarker) {
  if (Error err = AssertMarker(r, decodeMarker, kAmf3DateMarker)) return {TimePoint(), err};
  auto [isRef, v, err] = decodeReferenceInt(r);
  if (err) {
    return {TimePoint(),
            Errorf("amf3 decode: unable to decode date reference and length: %s", err)};
  }
  // Dates, arrays, objects, XML and byte arrays share one table, so an index in range can still
  // name an entry of another kind; that is an error too.
  if (isRef) {
    if (Error rerr = checkRef("object", v, objectRefs_.size())) return {TimePoint(), rerr};
    if (auto t = objectRefs_[v].asTime()) return {*t, {}};
    return {TimePoint(), Error("amf3 decode: unable to extract time from date object references")};
  }
  double ms = 0;
  if (Error derr = ReadFloat64(r, ms)) {
    return {TimePoint(), Errorf("amf3 decode: unable to read double: %s", derr)};
  }
  // Whole seconds, truncated toward zero. The division is done on the whole
  // milliseconds as integers: a floating quotient is rounded, and above 2^62 ms it
  // can round up into the next second. Dates beyond what the time point holds
  // (about +-292 million years) saturate, and NaN gives the epoch.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000 - 1;
  // A double of 2^63 or more has no int64_t value and casting it is undefined, whereas -2^63
  // itself fits, hence >= on one side and < on the other. Infinities end in these two branches as
  // well.
  constexpr double kTwo63 = 9223372036854775808.0;
  const double wholeMs = std::trunc(ms);
  int64_t secs = 0;
  if (wholeMs >= kTwo63) {
    secs = kMaxSeconds;
  } else if (wholeMs < -kTwo63) {
    secs = -kMaxSeconds;
  } else if (!std::isnan(wholeMs)) {
    // 1999 ms gives 1 and -1500 ms gives -1. The clamp matters at the edge: -2^63 / 1000 is
    // -9223372036854775, one below the limit, and is raised to -9223372036854774.
    secs = std::clamp(static_cast<int64_t>(wholeMs) / 1000, -kMaxSeconds, kMaxSeconds);
  }
  TimePoint t{std::chrono::seconds(secs)};
  objectRefs_.push_back(Value(t));
  return {t, {}};
}

// array: U29 header (count << 1 | 1) | associative part (only the empty key) | values
std::pair<Value, Error> Decoder::decodeAmf3ArrayValue(ByteSource& r) {
  auto [isRef, count, err] = decodeReferenceInt(r);
  if (err) {
    return {Value(Array()),
            Errorf("amf3 decode: unable to decode array reference and length: %s", err)};
  }
  if (isRef) {
    if (Error rerr = checkRef("object", count, objectRefs_.size())) return {Value(Array()), rerr};
    const Value& entry = objectRefs_[count];
    if (entry.asArray()) return {entry, {}};
    return {Value(Array()), Error("amf3 decode: unable to extract array from object references")};
  }
  // The associative part ends with an empty key, so a plain array normally has the single byte
  // 0x01 here: inline, length 0.
  auto [key, kerr] = decodeAmf3SharedString(r);
  if (kerr) return {Value(Array()), Errorf("amf3 decode: unable to read key for array: %s", kerr)};
  if (!key->empty()) {
    return {Value(Array()),
            Error("amf3 decode: array key is not empty, can't handle associative array")};
  }
  // Grows with the elements read: the count is not trusted for a reservation.
  Array arr;
  for (uint32_t i = 0; i < count; ++i) {
    auto [v, verr] = DecodeAmf3(r);
    if (verr) {
      return {Value(std::move(arr)),
              Errorf("amf3 decode: array element could not be decoded: %s", verr)};
    }
    arr.push_back(std::move(v));
  }
  // Added after its elements: entries they made come first.
  Value result(std::move(arr));
  objectRefs_.push_back(result);
  return {std::move(result), {}};
}

std::pair<Array, Error> Decoder::DecodeAmf3Array(ByteSource& r, bool decodeMarker) {
  if (Error err = AssertMarker(r, decodeMarker, kAmf3ArrayMarker)) return {Array(), err};
  // This entry point bypasses DecodeAmf3 and its wrapper, so it pairs enter and leave itself.
  // Leave comes before the result is looked at, so it runs on failure too.
  if (Error derr = enter(kAmf3)) return {Array(), derr};
  auto [v, err] = decodeAmf3ArrayValue(r);
  leave();
  const Array* arr = v.asArray();
  return {arr ? *arr : Array(), err};
}

// object: U29 header, then an inline trait or a trait reference, then the members.
//   header bit 0: 1 inline object (else object reference)
//          bit 1: 1 inline trait (else trait reference, index = header >> 2)
//          bit 2: externalizable, bit 3: dynamic, header >> 4: sealed member count
std::pair<Value, Error> Decoder::DecodeAmf3Object(ByteSource& r, bool decodeMarker) {
  if (Error err = AssertMarker(r, decodeMarker, kAmf3ObjectMarker)) return {Value(), err};
  // v is the header shifted right by one, so each mask below sits one bit lower than in the layout
  // above. For header 0x2B, v is 0x15: inline trait, not externalizable, dynamic, 0x15 >> 3 = 2
  // sealed members.
  auto [isRef, v, err] = decodeReferenceInt(r);
  if (err) {
    return {Value(), Errorf("amf3 decode: unable to decode object reference and length: %s", err)};
  }
  if (isRef) {
    if (Error rerr = checkRef("object", v, objectRefs_.size())) return {Value(), rerr};
    // The kind is not checked, unlike for arrays and dates, because an object's entry need not
    // hold an Object: the slot of an ArrayCollection holds the value it wrapped, for instance an
    // array.
    return {objectRefs_[v], {}};
  }

  Trait trait;
  if ((v & 1) == 0) {
    if (Error rerr = checkRef("trait", v >> 1, traitRefs_.size())) return {Value(), rerr};
    // Taken as a copy, so it stays valid while nested members append to the trait table. Header
    // 0x05 gives v = 2 and so trait 1.
    trait = traitRefs_[v >> 1];
  } else {
    trait.Externalizable = (v & 2) != 0;
    trait.Dynamic = (v & 4) != 0;
    uint32_t count = v >> 3;
    auto [type, terr] = decodeAmf3SharedString(r);
    if (terr)
      return {Value(), Errorf("amf3 decode: unable to read trait type for object: %s", terr)};
    trait.Type = *type;
    for (uint32_t i = 0; i < count; ++i) {
      auto [name, nerr] = decodeAmf3SharedString(r);
      if (nerr) {
        return {Value(), Errorf("amf3 decode: unable to read trait property for object: %s", nerr)};
      }
      trait.Properties.push_back(*name);
    }
    // Added once the type and all names are read but before the member values, so a nested object
    // of the same class can already refer to it. A trait that fails halfway takes no entry.
    traitRefs_.push_back(trait);
  }

  // The object's own entry is reserved before its body, so entries its members add
  // come after it; a member referring back to it meanwhile receives null.
  size_t slot = objectRefs_.size();
  // The slot is kept as an index, not a reference, since members can grow the table before it is
  // filled. If the body fails, the slot stays null.
  objectRefs_.emplace_back();

  if (trait.Externalizable) {
    auto [ext, xerr] = decodeAmf3External(r, trait.Type);
    if (xerr) return {std::move(ext), xerr};
    objectRefs_[slot] = ext;
    return {std::move(ext), {}};
  }

  Object obj;
  // Sealed values arrive without names, so the position in the trait is what ties each value to
  // its name.
  for (const std::string& name : trait.Properties) {
    auto [val, verr] = DecodeAmf3(r);
    if (verr) return {Value(), Errorf("amf3 decode: unable to decode object property: %s", verr)};
    obj.Set(name, std::move(val));
  }
  if (trait.Dynamic) {
    for (;;) {
      auto [key, kerr] = decodeAmf3SharedString(r);
      if (kerr) return {Value(), Errorf("amf3 decode: unable to decode dynamic key: %s", kerr)};
      if (key->empty()) break;
      auto [val, verr] = DecodeAmf3(r);
      if (verr) return {Value(), Errorf("amf3 decode: unable to decode dynamic value: %s", verr)};
      obj.Set(*key, std::move(val));
    }
  }
  Value result(std::move(obj));
  objectRefs_[slot] = result;
  return {std::move(result), {}};
}

// The built-in types are tried first, so a handler registered under one of their names is never
// called. An externalizable body carries no length, so a type without a reader cannot be skipped
// and ends in an error. A partial value may come back with an error; DecodeAmf3Object passes it on
// without storing it in the slot.
std::pair<Value, Error> Decoder::decodeAmf3External(ByteSource& r, const std::string& type) {
  if (type == "DSA") {
    auto [obj, err] = decodeAsyncMessageExt(r);
    if (err) return {Value(std::move(obj)), Errorf("amf3 decode: unable to decode dsa: %s", err)};
    return {Value(std::move(obj)), {}};
  }
  if (type == "DSK") {
    auto [obj, err] = decodeAcknowledgeMessageExt(r);
    if (err) return {Value(std::move(obj)), Errorf("amf3 decode: unable to decode dsk: %s", err)};
    return {Value(std::move(obj)), {}};
  }
  if (type == "flex.messaging.io.ArrayCollection") {
    auto [v, err] = decodeArrayCollection(r);
    if (err) return {std::move(v), Errorf("amf3 decode: unable to decode ac: %s", err)};
    return {std::move(v), {}};
  }
  auto handler = externalHandlers_.find(type);
  if (handler != externalHandlers_.end()) {
    // The handler gets this decoder, so values it reads through it use and extend the same
    // reference tables as the rest of the message.
    auto [v, err] = handler->second(*this, r);
    if (err) {
      return {std::move(v),
              Errorf("amf3 decode: unable to call external decoder for type %s: %s", type, err)};
    }
    return {std::move(v), {}};
  }
  return {Value(), Errorf("amf3 decode: unable to decode external type %s, no handler", type)};
}

// XML goes into the object table as a string value, not into the string table, so its references
// count among the objects.
std::pair<Value, Error> Decoder::decodeAmf3XmlValue(ByteSource& r) {
  auto [isRef, v, err] = decodeReferenceInt(r);
  if (err) {
    return {Value(std::string()),
            Errorf("amf3 decode: unable to decode xml reference and length: %s", err)};
  }
  if (isRef) {
    if (Error rerr = checkRef("object", v, objectRefs_.size())) {
      return {Value(std::string()), rerr};
    }
    const Value& entry = objectRefs_[v];
    if (entry.asString()) return {entry, {}};
    return {Value(std::string()),
            Error("amf3 decode: cannot coerce object reference into xml string")};
  }
  auto [s, serr] = ReadString(r, v);
  if (serr)
    return {Value(std::string()), Errorf("amf3 decode: unable to read xml string: %s", serr)};
  Value result(std::move(s));
  if (!result.asString()->empty()) objectRefs_.push_back(result);
  return {std::move(result), {}};
}

std::pair<std::string, Error> Decoder::DecodeAmf3Xml(ByteSource& r, bool decodeMarker) {
  // Two markers are valid here, so the check is written out instead of using AssertMarker, which
  // takes one.
  if (decodeMarker) {
    auto [marker, err] = ReadMarker(r);
    if (err) return {{}, err};
    if (marker != kAmf3XmlDocMarker && marker != kAmf3XmlMarker) {
      return {{},
              Errorf("decode assert marker failed: expected %v or %v, got %v", kAmf3XmlDocMarker,
                     kAmf3XmlMarker, marker)};
    }
  }
  auto [v, err] = decodeAmf3XmlValue(r);
  // Dereferenced only when there is no error; each successful path of decodeAmf3XmlValue returns a
  // string.
  return {err ? std::string() : *v.asString(), err};
}

std::pair<Value, Error> Decoder::decodeAmf3ByteArrayValue(ByteSource& r) {
  auto [isRef, v, err] = decodeReferenceInt(r);
  if (err) {
    return {Value(Bytes()),
            Errorf("amf3 decode: unable to decode byte array reference and length: %s", err)};
  }
  if (isRef) {
    if (Error rerr = checkRef("object", v, objectRefs_.size())) return {Value(Bytes()), rerr};
    const Value& entry = objectRefs_[v];
    if (entry.asBytes()) return {entry, {}};
    return {Value(Bytes()), Error("amf3 decode: unable to convert object ref to bytes")};
  }
  auto [b, berr] = ReadBytes(r, v);
  if (berr) return {Value(Bytes()), Errorf("amf3 decode: unable to read bytearray: %s", berr)};
  Value result(std::move(b));
  objectRefs_.push_back(result);
  return {std::move(result), {}};
}

std::pair<Bytes, Error> Decoder::DecodeAmf3ByteArray(ByteSource& r, bool decodeMarker) {
  if (Error err = AssertMarker(r, decodeMarker, kAmf3ByteArrayMarker)) return {Bytes(), err};
  auto [v, err] = decodeAmf3ByteArrayValue(r);
  return {err ? Bytes() : *v.asBytes(), err};
}

}  // namespace pacelens::amf
