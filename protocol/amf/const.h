// The AMF value model and the marker bytes of both versions.
//
// A Value is a tagged value. Strings, byte sequences and containers are held through
// shared immutable storage: copying a Value is cheap, and an AMF3 reference to a large
// string or object costs one pointer instead of a copy, so a small message full of
// references cannot expand into gigabytes.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace pacelens::amf {

// AMF0 markers.
inline constexpr uint8_t kAmf0NumberMarker = 0x00;
inline constexpr uint8_t kAmf0BooleanMarker = 0x01;
inline constexpr uint8_t kAmf0StringMarker = 0x02;
inline constexpr uint8_t kAmf0ObjectMarker = 0x03;
inline constexpr uint8_t kAmf0MovieclipMarker = 0x04;
inline constexpr uint8_t kAmf0NullMarker = 0x05;
inline constexpr uint8_t kAmf0UndefinedMarker = 0x06;
inline constexpr uint8_t kAmf0ReferenceMarker = 0x07;
inline constexpr uint8_t kAmf0EcmaArrayMarker = 0x08;
inline constexpr uint8_t kAmf0ObjectEndMarker = 0x09;
inline constexpr uint8_t kAmf0StrictArrayMarker = 0x0A;
inline constexpr uint8_t kAmf0DateMarker = 0x0B;
inline constexpr uint8_t kAmf0LongStringMarker = 0x0C;
inline constexpr uint8_t kAmf0UnsupportedMarker = 0x0D;
inline constexpr uint8_t kAmf0RecordsetMarker = 0x0E;
inline constexpr uint8_t kAmf0XmlDocumentMarker = 0x0F;
inline constexpr uint8_t kAmf0TypedObjectMarker = 0x10;
inline constexpr uint8_t kAmf0AcmPlusObjectMarker = 0x11;

inline constexpr uint8_t kAmf0BooleanFalse = 0x00;
inline constexpr uint8_t kAmf0BooleanTrue = 0x01;

inline constexpr uint32_t kAmf0StringMax = 65535;

// AMF3 markers.
inline constexpr uint8_t kAmf3UndefinedMarker = 0x00;
inline constexpr uint8_t kAmf3NullMarker = 0x01;
inline constexpr uint8_t kAmf3FalseMarker = 0x02;
inline constexpr uint8_t kAmf3TrueMarker = 0x03;
inline constexpr uint8_t kAmf3IntegerMarker = 0x04;
inline constexpr uint8_t kAmf3DoubleMarker = 0x05;
inline constexpr uint8_t kAmf3StringMarker = 0x06;
inline constexpr uint8_t kAmf3XmlDocMarker = 0x07;
inline constexpr uint8_t kAmf3DateMarker = 0x08;
inline constexpr uint8_t kAmf3ArrayMarker = 0x09;
inline constexpr uint8_t kAmf3ObjectMarker = 0x0A;
inline constexpr uint8_t kAmf3XmlMarker = 0x0B;
inline constexpr uint8_t kAmf3ByteArrayMarker = 0x0C;

// U29 bounds: the largest value, and the largest integer written as an AMF3 integer
// (the non-negative half of the 29-bit two's complement range).
inline constexpr uint32_t kAmf3U29Max = 0x1FFFFFFF;
inline constexpr uint32_t kAmf3IntegerMax = 0x0FFFFFFF;

// Containers nested deeper than this end decoding with an error instead of
// exhausting the call stack. Counts objects, ECMA arrays, strict arrays, typed
// objects, AMF3 arrays and AMF3 objects, across an AMF0 -> AMF3 switch too.
inline constexpr int kMaxNestingDepth = 128;

// The AMF version: 0 or 3.
using Version = uint8_t;
inline constexpr Version kAmf0 = 0;
inline constexpr Version kAmf3 = 3;

class Value;
class Object;
struct TypedObject;

// A sequence of AMF values.
using Array = std::vector<Value>;
// An AMF3 byte array.
using Bytes = std::vector<uint8_t>;
// An AMF3 date. Millisecond resolution; decoded dates are whole seconds.
using TimePoint = std::chrono::sys_time<std::chrono::milliseconds>;

// The platform's natural signed and unsigned integer widths (64 bits). Kept apart from
// int64_t/uint64_t because the AMF3 encoder writes a small natural-width integer as an
// AMF3 integer but a declared 64-bit one always as a double.
struct Int {
  int64_t v = 0;
  friend bool operator==(Int, Int) = default;
};
struct Uint {
  uint64_t v = 0;
  friend bool operator==(Uint, Uint) = default;
};
// A pointer-sized unsigned integer: a kind the value can carry but no encoder writes.
struct Uintptr {
  uintptr_t v = 0;
  friend bool operator==(Uintptr, Uintptr) = default;
};

class Value {
 public:
  // The alternative held. Every integer width is its own alternative.
  enum class Kind : uint8_t {
    kNull,
    kBool,
    kNumber,  // 64-bit float
    kInt32,
    kInt8,
    kInt16,
    kInt64,
    kInt,  // natural signed width
    kUint8,
    kUint16,
    kUint32,
    kUint64,
    kUint,  // natural unsigned width
    kFloat32,
    kString,
    kBytes,
    kTime,
    kObject,
    kArray,
    kTypedObject,
    kUintptr,
  };

  Value() = default;
  Value(std::nullptr_t) {}    // NOLINT(google-explicit-constructor)
  Value(bool v) : v_(v) {}    // NOLINT
  Value(double v) : v_(v) {}  // NOLINT
  Value(float v) : v_(v) {}   // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T v) : v_(fromIntegral(v)) {}             // NOLINT
  Value(Int v) : v_(v) {}                                                          // NOLINT
  Value(Uint v) : v_(v) {}                                                         // NOLINT
  Value(Uintptr v) : v_(v) {}                                                      // NOLINT
  Value(const char* s) : v_(std::make_shared<const std::string>(s)) {}             // NOLINT
  Value(std::string_view s) : v_(std::make_shared<const std::string>(s)) {}        // NOLINT
  Value(std::string s) : v_(std::make_shared<const std::string>(std::move(s))) {}  // NOLINT
  Value(std::shared_ptr<const std::string> s) : v_(std::move(s)) {}                // NOLINT
  Value(Bytes b) : v_(std::make_shared<const Bytes>(std::move(b))) {}              // NOLINT
  Value(TimePoint t) : v_(t) {}                                                    // NOLINT
  template <typename D>
  Value(std::chrono::sys_time<D> t)  // NOLINT
      : v_(std::chrono::floor<std::chrono::milliseconds>(t)) {}
  Value(Object o);       // NOLINT
  Value(Array a);        // NOLINT
  Value(TypedObject t);  // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::kNull; }

  // The held alternative, or nullptr/nullopt when another one is held.
  std::optional<bool> asBool() const;
  std::optional<double> asNumber() const;  // only the 64-bit float alternative
  const std::string* asString() const;
  const Bytes* asBytes() const;
  std::optional<TimePoint> asTime() const;
  const Object* asObject() const;
  const Array* asArray() const;
  const TypedObject* asTypedObject() const;
  // Any integer (Uintptr excluded) or float alternative, as a double.
  std::optional<double> toDouble() const;

  // Exact access to the scalar alternatives: getIf<int32_t>(), getIf<Int>(), ...
  template <typename T>
  const T* getIf() const {
    return std::get_if<T>(&v_);
  }

  // The shared storage of a string value (for reference tables).
  std::shared_ptr<const std::string> sharedString() const;

  // A short name of the held kind, used in "unsupported type" messages.
  std::string_view typeName() const;

  // Deep comparison. Distinct integer widths compare unequal.
  friend bool operator==(const Value& a, const Value& b);

 private:
  using Storage =
      std::variant<std::monostate, bool, double, int32_t, int8_t, int16_t, int64_t, Int, uint8_t,
                   uint16_t, uint32_t, uint64_t, Uint, float, std::shared_ptr<const std::string>,
                   std::shared_ptr<const Bytes>, TimePoint, std::shared_ptr<const Object>,
                   std::shared_ptr<const Array>, std::shared_ptr<const TypedObject>, Uintptr>;

  template <typename T>
  static Storage fromIntegral(T v) {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1) return static_cast<int8_t>(v);
      if constexpr (sizeof(T) == 2) return static_cast<int16_t>(v);
      if constexpr (sizeof(T) == 4) return static_cast<int32_t>(v);
      if constexpr (sizeof(T) == 8) return static_cast<int64_t>(v);
    } else {
      if constexpr (sizeof(T) == 1) return static_cast<uint8_t>(v);
      if constexpr (sizeof(T) == 2) return static_cast<uint16_t>(v);
      if constexpr (sizeof(T) == 4) return static_cast<uint32_t>(v);
      if constexpr (sizeof(T) == 8) return static_cast<uint64_t>(v);
    }
  }

  Storage v_;
};

// An AMF object: a hash map plus the keys in the order they were set. The key list,
// not the map, decides the order in which the object is written.
class Object {
 public:
  Object() = default;

  // Stores the value and appends the key to the key list, every time: a key set twice
  // is listed twice and the map holds the later value.
  void Set(std::string key, Value value);
  // The value under the key and whether it is present; a missing key gives null, false.
  std::pair<Value, bool> Get(std::string_view key) const;
  // Looks a key up without copying; nullptr when missing.
  const Value* Find(std::string_view key) const;

  const std::vector<std::string>& keys() const { return keys_; }
  const std::unordered_map<std::string, Value>& m() const { return m_; }
  bool empty() const { return keys_.empty(); }

  friend bool operator==(const Object& a, const Object& b) {
    return a.keys_ == b.keys_ && a.m_ == b.m_;
  }

 private:
  std::unordered_map<std::string, Value> m_;
  std::vector<std::string> keys_;
};

// An empty Object.
inline Object NewObject() { return Object(); }

// An AMF0 typed object: a class name and its entries.
struct TypedObject {
  std::string Type;
  amf::Object Object;
  friend bool operator==(const TypedObject&, const TypedObject&) = default;
};

// An AMF3 class description.
struct Trait {
  std::string Type;
  bool Externalizable = false;
  bool Dynamic = false;
  std::vector<std::string> Properties;
  friend bool operator==(const Trait&, const Trait&) = default;
};

inline Value::Value(Object o) : v_(std::make_shared<const Object>(std::move(o))) {}
inline Value::Value(Array a) : v_(std::make_shared<const Array>(std::move(a))) {}
inline Value::Value(TypedObject t) : v_(std::make_shared<const TypedObject>(std::move(t))) {}

}  // namespace pacelens::amf
