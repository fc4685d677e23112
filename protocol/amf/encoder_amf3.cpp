// AMF3 encoding. No references are written: every string, array, object and trait
// goes inline each time, and objects are sealed with an inline trait.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "protocol/amf/amf.h"

namespace pacelens::amf {

namespace {

// secs * 1000 as a double that a reader, truncating toward zero, takes back as the
// same second. Beyond 2^53 ms not every whole millisecond is a double, and the nearest
// one may fall short of the product, toward zero, into the second before; it is then
// moved one step outward, to the first double inside the second (every second a read
// date can hold has one).
double dateMilliseconds(int64_t secs) {
  const __int128 exact = static_cast<__int128>(secs) * 1000;
  double ms = static_cast<double>(exact);
  if (secs > 0 && static_cast<__int128>(ms) < exact) {
    ms = std::nextafter(ms, std::numeric_limits<double>::infinity());
  } else if (secs < 0 && static_cast<__int128>(ms) > exact) {
    ms = std::nextafter(ms, -std::numeric_limits<double>::infinity());
  }
  return ms;
}

// Lengths are computed in 64 bits so that a huge length reaches the range check
// instead of wrapping around.
std::pair<size_t, Error> writeU29(ByteSink& w, uint64_t v) {
  uint8_t b[4];
  size_t n;
  if (v <= 0x7F) {
    b[0] = static_cast<uint8_t>(v);
    n = 1;
  } else if (v <= 0x3FFF) {
    b[0] = static_cast<uint8_t>(v >> 7 | 0x80);
    b[1] = static_cast<uint8_t>(v & 0x7F);
    n = 2;
  } else if (v <= 0x1FFFFF) {
    b[0] = static_cast<uint8_t>(v >> 14 | 0x80);
    b[1] = static_cast<uint8_t>((v >> 7 & 0x7F) | 0x80);
    b[2] = static_cast<uint8_t>(v & 0x7F);
    n = 3;
  } else if (v <= kAmf3U29Max) {
    b[0] = static_cast<uint8_t>(v >> 22 | 0x80);
    b[1] = static_cast<uint8_t>((v >> 15 & 0x7F) | 0x80);
    b[2] = static_cast<uint8_t>((v >> 8 & 0x7F) | 0x80);
    b[3] = static_cast<uint8_t>(v & 0xFF);
    n = 4;
  } else {
    return {0, Errorf("amf3 encode: cannot encode u29 with value %d (out of range)", v)};
  }
  IoResult res = WriteBytes(w, std::span<const uint8_t>(b, n));
  return {res.n, res.err};
}

std::pair<size_t, Error> writeMarkerIf(ByteSink& w, bool encodeMarker, uint8_t marker) {
  if (!encodeMarker) return {0, {}};
  if (Error err = WriteMarker(w, marker)) return {0, err};
  return {1, {}};
}

// Values a reader takes back as an AMF3 integer: 0 to 0x0FFFFFFF.
template <typename T>
bool fitsAmf3Integer(T v) {
  if constexpr (std::is_signed_v<T>) {
    return v >= 0 && static_cast<int64_t>(v) <= kAmf3IntegerMax;
  } else {
    return static_cast<uint64_t>(v) <= kAmf3IntegerMax;
  }
}

}  // namespace

std::pair<size_t, Error> Encoder::EncodeAmf3(ByteSink& w, const Value& val) const {
  using K = Value::Kind;
  auto integer = [&](auto v) -> std::pair<size_t, Error> {
    if (fitsAmf3Integer(v)) return EncodeAmf3Integer(w, static_cast<uint32_t>(v), true);
    return EncodeAmf3Double(w, static_cast<double>(v), true);
  };
  switch (val.kind()) {
    case K::kNull:
      return EncodeAmf3Null(w, true);
    case K::kBool:
      return *val.asBool() ? EncodeAmf3True(w, true) : EncodeAmf3False(w, true);
    case K::kInt8:
      return integer(*val.getIf<int8_t>());
    case K::kInt16:
      return integer(*val.getIf<int16_t>());
    case K::kInt32:
      return integer(*val.getIf<int32_t>());
    case K::kInt:
      return integer(val.getIf<Int>()->v);
    case K::kUint8:
      return integer(*val.getIf<uint8_t>());
    case K::kUint16:
      return integer(*val.getIf<uint16_t>());
    case K::kUint32:
      return integer(*val.getIf<uint32_t>());
    case K::kUint:
      return integer(val.getIf<Uint>()->v);
    case K::kInt64:  // declared 64-bit: always a double
    case K::kUint64:
    case K::kFloat32:
    case K::kNumber:
      return EncodeAmf3Double(w, *val.toDouble(), true);
    case K::kArray:
      return EncodeAmf3Array(w, *val.asArray(), true);
    case K::kBytes:
      return encodeAmf3Bytes(w, *val.asBytes());
    case K::kString:
      return EncodeAmf3String(w, *val.asString(), true);
    case K::kObject:
      return encodeAmf3Object(w, "", *val.asObject(), true);
    case K::kTime:
      return EncodeAmf3Date(w, *val.asTime(), true);
    case K::kTypedObject: {
      const TypedObject& t = *val.asTypedObject();
      return encodeAmf3Object(w, t.Type, t.Object, true);
    }
    case K::kUintptr:
      break;
  }
  return {0, Errorf("encode amf3: unsupported type %s", val.typeName())};
}

std::pair<size_t, Error> Encoder::EncodeAmf3Null(ByteSink& w, bool encodeMarker) const {
  return writeMarkerIf(w, encodeMarker, kAmf3NullMarker);
}

std::pair<size_t, Error> Encoder::EncodeAmf3True(ByteSink& w, bool encodeMarker) const {
  return writeMarkerIf(w, encodeMarker, kAmf3TrueMarker);
}

std::pair<size_t, Error> Encoder::EncodeAmf3False(ByteSink& w, bool encodeMarker) const {
  return writeMarkerIf(w, encodeMarker, kAmf3FalseMarker);
}

std::pair<size_t, Error> Encoder::EncodeAmf3Integer(ByteSink& w, uint32_t val,
                                                    bool encodeMarker) const {
  auto [n, err] = writeMarkerIf(w, encodeMarker, kAmf3IntegerMarker);
  if (err) return {0, err};
  auto [un, uerr] = encodeAmf3Uint29(w, val);
  return {n + un, uerr};
}

std::pair<size_t, Error> Encoder::EncodeAmf3Double(ByteSink& w, double val,
                                                   bool encodeMarker) const {
  auto [n, err] = writeMarkerIf(w, encodeMarker, kAmf3DoubleMarker);
  if (err) return {0, err};
  uint8_t b[8];
  PutFloat64(b, val);
  IoResult res = WriteBytes(w, b);
  if (res.err) return {n, res.err};
  return {n + 8, {}};
}

std::pair<size_t, Error> Encoder::EncodeAmf3String(ByteSink& w, std::string_view val,
                                                   bool encodeMarker) const {
  auto [n, err] = writeMarkerIf(w, encodeMarker, kAmf3StringMarker);
  if (err) return {0, err};
  auto [sn, serr] = encodeAmf3Utf8(w, val);
  return {n + sn, serr};
}

//  string body: U29 (length << 1 | 1) | bytes
std::pair<size_t, Error> Encoder::encodeAmf3Utf8(ByteSink& w, std::string_view val) const {
  auto [n, err] = writeU29(w, static_cast<uint64_t>(val.size()) << 1 | 1);
  if (err) return {0, Errorf("amf3 encode: cannot encode u29 for string: %s", err)};
  IoResult res = WriteBytes(w, BytesOf(val));
  if (res.err) return {n, Errorf("encode amf3: unable to encode string value: %s", res.err)};
  return {n + res.n, {}};
}

std::pair<size_t, Error> Encoder::encodeAmf3Uint29(ByteSink& w, uint32_t val) const {
  return writeU29(w, val);
}

//  date: 0x08 | 0x01 (inline) | 8-byte double, whole seconds as milliseconds
std::pair<size_t, Error> Encoder::EncodeAmf3Date(ByteSink& w, TimePoint val,
                                                 bool encodeMarker) const {
  auto [n, err] = writeMarkerIf(w, encodeMarker, kAmf3DateMarker);
  if (err) return {0, err};
  if (Error rerr = WriteByte(w, 0x01)) {
    return {n, Errorf("amf3 encode: unable to write date reference byte: %s", rerr)};
  }
  n += 1;
  // Rounded down to a whole second, toward the past also before 1970.
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(val).time_since_epoch().count();
  uint8_t b[8];
  PutFloat64(b, dateMilliseconds(secs));
  if (IoResult res = WriteBytes(w, b); res.err) {
    return {n, Errorf("amf3 encode: unable to write date double: %s", res.err)};
  }
  return {n + 8, {}};
}

namespace {

//  array: 0x09 | U29 (count << 1 | 1) | 0x01 (empty associative part) | elements
template <typename Seq, typename ElementWriter>
std::pair<size_t, Error> encodeDenseArray(ByteSink& w, const Seq& seq, bool encodeMarker,
                                          ElementWriter&& writeElement) {
  auto [n, err] = writeMarkerIf(w, encodeMarker, kAmf3ArrayMarker);
  if (err) return {0, err};
  auto [hn, herr] = writeU29(w, static_cast<uint64_t>(seq.size()) << 1 | 1);
  if (herr) return {n, Errorf("amf3 encode: cannot encode u29 for array: %s", herr)};
  n += hn;
  if (Error kerr = WriteByte(w, 0x01)) {
    return {n, Errorf("amf3 encode: cannot encode empty string for array: %s", kerr)};
  }
  n += 1;
  for (const auto& element : seq) {
    auto [en, eerr] = writeElement(element);
    if (eerr) return {n, Errorf("amf3 encode: cannot encode array element: %s", eerr)};
    n += en;
  }
  return {n, {}};
}

}  // namespace

std::pair<size_t, Error> Encoder::EncodeAmf3Array(ByteSink& w, const Array& val,
                                                  bool encodeMarker) const {
  return encodeDenseArray(w, val, encodeMarker, [&](const Value& v) { return EncodeAmf3(w, v); });
}

// A byte sequence is an array of integers.
std::pair<size_t, Error> Encoder::encodeAmf3Bytes(ByteSink& w, const Bytes& val) const {
  return encodeDenseArray(w, val, true, [&](uint8_t b) { return EncodeAmf3Integer(w, b, true); });
}

std::pair<size_t, Error> Encoder::EncodeAmf3Object(ByteSink& w, const TypedObject& val,
                                                   bool encodeMarker) const {
  return encodeAmf3Object(w, val.Type, val.Object, encodeMarker);
}

//  object: 0x0A | U29 (members << 4 | 0x03) | class name | member names | member values
// Members in ascending byte order of their names, so equal objects encode alike.
std::pair<size_t, Error> Encoder::encodeAmf3Object(ByteSink& w, std::string_view type,
                                                   const Object& val, bool encodeMarker) const {
  auto [n, err] = writeMarkerIf(w, encodeMarker, kAmf3ObjectMarker);
  if (err) return {0, err};
  std::vector<const std::pair<const std::string, Value>*> members;
  members.reserve(val.m().size());
  for (const auto& entry : val.m()) members.push_back(&entry);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });

  auto [hn, herr] = writeU29(w, static_cast<uint64_t>(members.size()) << 4 | 0x03);
  if (herr) return {n, Errorf("amf3 encode: cannot encode trait header for object: %s", herr)};
  n += hn;
  auto [tn, terr] = encodeAmf3Utf8(w, type);
  if (terr) return {n, Errorf("amf3 encode: cannot encode trait type for object: %s", terr)};
  n += tn;
  for (const auto* m : members) {
    auto [pn, perr] = encodeAmf3Utf8(w, m->first);
    if (perr) return {n, Errorf("amf3 encode: cannot encode trait property for object: %s", perr)};
    n += pn;
  }
  for (const auto* m : members) {
    auto [vn, verr] = EncodeAmf3(w, m->second);
    if (verr) return {n, Errorf("amf3 encode: cannot encode sealed object value: %s", verr)};
    n += vn;
  }
  return {n, {}};
}

}  // namespace pacelens::amf
