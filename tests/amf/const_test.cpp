/*
 * Checks the value model the codec is built on: how Object keeps a key list beside its map, which
 * kind Value takes from each C++ type, and how values convert to double or to a time point. No
 * encoding or decoding takes place. The kinds matter because equality takes them into account.
 */
#include "protocol/amf/const.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/amf/amf_test_util.h"

namespace pacelens::amf {
namespace {

TEST(Object, SetTwiceListsTheKeyTwiceAndKeepsTheLaterValue) {
  Object o = NewObject();
  o.Set("a", 1);
  o.Set("b", 2);
  o.Set("a", 3);
  // The list grows even when the key exists, while the map overwrites its entry: three keys, two
  // map entries.
  EXPECT_EQ(o.keys(), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(o.m().size(), 2u);
  EXPECT_EQ(o.Get("a"), std::pair(Value(3), true));
  EXPECT_EQ(o.Get("b"), std::pair(Value(2), true));
  // The flag tells a missing key from one that is present and holds null.
  EXPECT_EQ(o.Get("c"), std::pair(Value(), false));
}

TEST(Value, EveryIntegerWidthIsItsOwnKind) {
  using K = Value::Kind;
  struct Case {
    Value v;
    K kind;
  } cases[] = {
      {Value(int8_t{1}), K::kInt8},
      {Value(int16_t{1}), K::kInt16},
      {Value(1), K::kInt32},
      {Value(int64_t{1}), K::kInt64},
      {Value(1LL), K::kInt64},
      {Value(Int{1}), K::kInt},
      {Value(uint8_t{1}), K::kUint8},
      {Value(uint16_t{1}), K::kUint16},
      {Value(1u), K::kUint32},
      {Value(uint64_t{1}), K::kUint64},
      {Value(Uint{1}), K::kUint},
      {Value(1.0f), K::kFloat32},
      {Value(1.0), K::kNumber},
      {Value(true), K::kBool},
      {Value("x"), K::kString},
      {Value(std::string("x")), K::kString},
      {Value(Bytes{1}), K::kBytes},
      {Value(Object()), K::kObject},
      {Value(Array()), K::kArray},
      {Value(TypedObject()), K::kTypedObject},
      {Value(TimePoint()), K::kTime},
      {Value(Uintptr{1}), K::kUintptr},
      {Value(), K::kNull},
      {Value(nullptr), K::kNull},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.kind(), c.kind) << c.v.typeName();
  // Equal numbers of different kinds are different values, so expectations elsewhere must use the
  // exact type the decoder returns.
  EXPECT_NE(Value(1), Value(Int{1}));
  EXPECT_NE(Value(1), Value(1.0));
}

TEST(Value, NumbersAsDouble) {
  // 2^64 - 1 has no double of its own and rounds up to 2^64.
  EXPECT_EQ(Value(std::numeric_limits<uint64_t>::max()).toDouble(), 18446744073709551616.0);
  EXPECT_EQ(Value(Int{-3}).toDouble(), -3.0);
  EXPECT_EQ(Value(1.5f).toDouble(), 1.5);
  // Booleans and Uintptr don't count as numbers here, so the result is empty.
  EXPECT_FALSE(Value(true).toDouble());
  EXPECT_FALSE(Value(Uintptr{1}).toDouble());
  // A finer time point is cut to milliseconds, not rounded: 1,999,999 microseconds give 1,999.
  EXPECT_EQ(
      Value(std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(1999999)))
          .asTime()
          ->time_since_epoch()
          .count(),
      1999);
}

}  // namespace
}  // namespace pacelens::amf
