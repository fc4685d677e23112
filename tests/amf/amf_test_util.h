// Helpers shared by the AMF codec tests.
#pragma once

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/amf/amf.h"
#include "utils/io.h"

namespace pacelens::amf::testing {

// "03 00 01 61" or "030001" -> bytes; blanks are ignored; 'abc' quotes ASCII text.
inline std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  // Holds the high half of a byte until its second digit arrives; -1 means none is waiting. "0A"
  // stores 0, then gives 0 << 4 | 10. Digits must come in pairs.
  int hi = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\'') {
      // Each opening quote must have a closing one. Text between them is copied as it stands, so
      // 'abc' gives 61 62 63 although its letters are hex digits too.
      size_t end = text.find('\'', i + 1);
      for (size_t j = i + 1; j < end; ++j) out.push_back(static_cast<uint8_t>(text[j]));
      // Lands on the closing quote, which the loop's increment then passes.
      i = end;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    // Expects hex digits only, in upper or lower case; other characters aren't checked.
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// Upper case with single blanks, so expected text must have exactly this form to compare equal.
inline std::string ToHex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// A sink whose n-th write (counted from 1) and every later one fail.
class FailingSink : public ByteSink {
 public:
  explicit FailingSink(int failAt, Error err = Error("sink full"))
      : failAt_(failAt), err_(std::move(err)) {}
  IoResult Write(std::span<const uint8_t> buf) override {
    // Counting comes before the test, so failAt 1 fails the first write. A failing write stores
    // nothing and reports zero bytes.
    if (++writes_ >= failAt_) return {0, err_};
    data_.insert(data_.end(), buf.begin(), buf.end());
    return {buf.size(), {}};
  }
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  int failAt_;
  int writes_ = 0;
  Error err_;
  std::vector<uint8_t> data_;
};

// Value and error stand side by side because the decoder may return a default or partial value
// with a failure.
struct Decoded {
  Value value;
  Error err;
  size_t consumed = 0;
};

// The caller owns the decoder, so its reference tables carry over from one call to the next.
inline Decoded DecodeBytes(Decoder& dec, const std::vector<uint8_t>& bytes, Version ver) {
  MemoryReader r(bytes);
  auto [v, err] = dec.Decode(r, ver);
  return {std::move(v), std::move(err), r.position()};
}

inline Object Obj(std::initializer_list<std::pair<std::string, Value>> entries) {
  Object o;
  // Going through Set keeps the pairs' order and lists a repeated key twice, as decoded objects
  // do.
  for (const auto& [k, v] : entries) o.Set(k, v);
  return o;
}

}  // namespace pacelens::amf::testing

namespace pacelens::amf {

// Readable values in test failure messages.
inline void PrintTo(const Value& v, std::ostream* os) {
  using K = Value::Kind;
  // The kind decides which accessor is dereferenced, so a case must pair the two correctly.
  switch (v.kind()) {
    case K::kNull:
      *os << "null";
      return;
    case K::kBool:
      *os << (*v.asBool() ? "true" : "false");
      return;
    case K::kString:
      *os << '"' << *v.asString() << '"';
      return;
    case K::kBytes:
      *os << "bytes[" << testing::ToHex(*v.asBytes()) << "]";
      return;
    case K::kTime:
      *os << "time(" << v.asTime()->time_since_epoch().count() << "ms)";
      return;
    case K::kObject:
    case K::kTypedObject: {
      const Object* o = v.asObject();
      // A typed object isn't returned by asObject; its class name is printed first and then its
      // inner object takes the same path.
      if (!o) {
        *os << v.asTypedObject()->Type;
        o = &v.asTypedObject()->Object;
      }
      *os << '{';
      // Follows the key list and not the map, so a key set twice appears twice, both times with
      // the later value.
      for (const auto& k : o->keys()) {
        *os << k << ": ";
        PrintTo(*o->Find(k), os);
        *os << ", ";
      }
      *os << '}';
      return;
    }
    case K::kArray: {
      *os << '[';
      for (const auto& e : *v.asArray()) {
        PrintTo(e, os);
        *os << ", ";
      }
      *os << ']';
      return;
    }
    default:
      // Numeric kinds carry their type name, which tells an int32 1 from a double 1 in a failure
      // message. A kind without a double, such as Uintptr, prints its name alone.
      if (auto d = v.toDouble()) {
        *os << v.typeName() << '(' << *d << ')';
      } else {
        *os << v.typeName();
      }
  }
}

// A step's value and its error's text ("" for none), to compare whole.
template <typename T>
std::pair<T, std::string> Texted(std::pair<T, Error> result) {
  return {std::move(result.first), result.second.text()};
}

}  // namespace pacelens::amf
