/*
 * Reads, names and compares the tagged Value, and implements the Object that pairs a map for
 * lookup with a key list for order. The accessors test for one exact alternative and report a
 * mismatch as nullopt or nullptr, so a caller can probe without checking kind() first. The raw
 * pointers they return borrow storage that copies of the Value share, whereas sharedString hands
 * out a share that keeps the string alive by itself.
 */
#include "protocol/amf/const.h"

#include <cstring>

namespace pacelens::amf {

std::optional<bool> Value::asBool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<double> Value::asNumber() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

// The pointer stays valid only while a Value or another share holds the string. It is also null
// when the Value was built from a null shared_ptr, even though kind() is then kString.
const std::string* Value::asString() const {
  if (auto* s = std::get_if<std::shared_ptr<const std::string>>(&v_)) return s->get();
  return nullptr;
}

const Bytes* Value::asBytes() const {
  if (auto* b = std::get_if<std::shared_ptr<const Bytes>>(&v_)) return b->get();
  return nullptr;
}

std::optional<TimePoint> Value::asTime() const {
  if (auto* t = std::get_if<TimePoint>(&v_)) return *t;
  return std::nullopt;
}

const Object* Value::asObject() const {
  if (auto* o = std::get_if<std::shared_ptr<const Object>>(&v_)) return o->get();
  return nullptr;
}

const Array* Value::asArray() const {
  if (auto* a = std::get_if<std::shared_ptr<const Array>>(&v_)) return a->get();
  return nullptr;
}

const TypedObject* Value::asTypedObject() const {
  if (auto* t = std::get_if<std::shared_ptr<const TypedObject>>(&v_)) return t->get();
  return nullptr;
}

std::shared_ptr<const std::string> Value::sharedString() const {
  if (auto* s = std::get_if<std::shared_ptr<const std::string>>(&v_)) return *s;
  return nullptr;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 comes out as 9007199254740992.
std::optional<double> Value::toDouble() const {
  return std::visit(
      [](const auto& x) -> std::optional<double> {
        using T = std::decay_t<decltype(x)>;
        // Int and Uint are structs, so the arithmetic test of the next branch would not match
        // them.
        if constexpr (std::is_same_v<T, Int> || std::is_same_v<T, Uint>) {
          return static_cast<double>(x.v);
        } else if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
          // C++ counts bool as arithmetic, hence its exclusion in the condition: true gives
          // nullopt, not 1.0.
          return static_cast<double>(x);
        } else {
          return std::nullopt;
        }
      },
      v_);
}

std::string_view Value::typeName() const {
  // kind() is the variant index cast to Kind, so the enumerators must keep the order of the
  // alternatives in Storage, or values would be reported under the wrong name.
  switch (kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "float64";
    case Kind::kInt32:
      return "int32";
    case Kind::kInt8:
      return "int8";
    case Kind::kInt16:
      return "int16";
    case Kind::kInt64:
      return "int64";
    case Kind::kInt:
      return "int";
    case Kind::kUint8:
      return "uint8";
    case Kind::kUint16:
      return "uint16";
    case Kind::kUint32:
      return "uint32";
    case Kind::kUint64:
      return "uint64";
    case Kind::kUint:
      return "uint";
    case Kind::kFloat32:
      return "float32";
    case Kind::kString:
      return "string";
    case Kind::kBytes:
      return "bytes";
    case Kind::kTime:
      return "time";
    case Kind::kObject:
      return "object";
    case Kind::kArray:
      return "array";
    case Kind::kTypedObject:
      return "typed object";
    case Kind::kUintptr:
      return "uintptr";
  }
  // Reached for an index outside the enumerators, such as the one a variant left valueless by an
  // exception reports.
  return "unknown";
}

// Floats are compared by their bits, so 0.0 and -0.0 are unequal.
bool operator==(const Value& a, const Value& b) {
  // Besides settling mixed kinds (int32 1 is not equal to double 1.0), this check guarantees that
  // std::get below finds the alternative it asks for.
  if (a.v_.index() != b.v_.index()) return false;
  return std::visit(
      [&b](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.v_);
        if constexpr (std::is_same_v<T, std::shared_ptr<const std::string>> ||
                      std::is_same_v<T, std::shared_ptr<const Bytes>> ||
                      std::is_same_v<T, std::shared_ptr<const Object>> ||
                      std::is_same_v<T, std::shared_ptr<const Array>> ||
                      std::is_same_v<T, std::shared_ptr<const TypedObject>>) {
          // Values sharing storage are equal without a walk through their contents; otherwise the
          // comparison recurses into nested values.
          if (x == y) return true;
          if (!x || !y) return false;
          return *x == *y;
        } else if constexpr (std::is_floating_point_v<T>) {
          // Bitwise, so NaN payloads round-trip comparably.
          return std::memcmp(&x, &y, sizeof(T)) == 0;
        } else {
          return x == y;
        }
      },
      a.v_);
}

void Object::Set(std::string key, Value value) {
  // The key is copied into the list before it is moved into the map; in the reverse order the list
  // would receive a moved-from string.
  keys_.push_back(key);
  m_.insert_or_assign(std::move(key), std::move(value));
}

std::pair<Value, bool> Object::Get(std::string_view key) const {
  // A stored null comes back as null, true, so only the flag tells it from a missing key.
  if (const Value* v = Find(key)) return {*v, true};
  return {Value(), false};
}

const Value* Object::Find(std::string_view key) const {
  // The map is searched by std::string, so the view is copied first. The returned pointer survives
  // later Set calls, because unordered_map elements stay put on a rehash, but setting the same key
  // changes the value behind it.
  auto it = m_.find(std::string(key));
  return it == m_.end() ? nullptr : &it->second;
}

}  // namespace pacelens::amf
