/*
 * Compares AMF0 encoder output byte for byte with hand-written hex, and checks the byte count and
 * error text returned beside it. Successful encodings go into a MemoryWriter, and two tests pass
 * the result on to a Decoder to show that it reads back. Failure tests use a sink that refuses a
 * chosen write, so the number and order of writes inside the encoder are part of what is tested.
 * Splitting or merging a write breaks those tests even if the bytes stay the same.
 */
#include <gtest/gtest.h>

#include <limits>

#include "protocol/amf/amf.h"
#include "tests/amf/amf_test_util.h"

namespace pacelens::amf {
namespace {

using testing::FailingSink;
using testing::Hex;
using testing::Obj;
using testing::ToHex;

TEST(EncodeAmf0, Table) {
  // AMF0 has a single number type, the big-endian double, so every integer width and both float
  // types must give these same nine bytes: marker 00, then 1.0 as 3F F0 and six zero bytes.
  const std::string one = "00 3F F0 00 00 00 00 00 00";
  struct Case {
    Value v;
    std::string hex;
  } cases[] = {
      {nullptr, "05"},
      {Value(1), one},
      {Value(int8_t{1}), one},
      {Value(int16_t{1}), one},
      {Value(int64_t{1}), one},
      {Value(Int{1}), one},
      {Value(1u), one},
      {Value(uint8_t{1}), one},
      {Value(uint16_t{1}), one},
      {Value(uint64_t{1}), one},
      {Value(Uint{1}), one},
      {Value(1.0), one},
      {Value(1.0f), one},
      {Value(-1), "00 BF F0 00 00 00 00 00 00"},
      // Unsigned values stay positive: 2^64.
      {Value(std::numeric_limits<uint64_t>::max()), "00 43 F0 00 00 00 00 00 00"},
      {true, "01 01"},
      {false, "01 00"},
      {"connect", "02 00 07 'connect'"},
      {"", "02 00 00"},
      {Object(), "03 00 00 09"},
      {Obj({{"a", true}, {"b", nullptr}}), "03 00 01 'a' 01 01 00 01 'b' 05 00 00 09"},
      // Written in key-list order; a key set twice is written twice with the later value.
      {Obj({{"a", 1}, {"b", 2}, {"a", 3}}),
       "03 00 01 'a' 00 40 08 00 00 00 00 00 00 00 01 'b' 00 40 00 00 00 00 00 00 00 00 01 'a' "
       "00 40 08 00 00 00 00 00 00 00 00 09"},
      {Array(), "0A 00 00 00 00"},
      {Array{"a", "bc"}, "0A 00 00 00 02 02 00 01 'a' 02 00 02 'bc'"},
      {Bytes{1, 2}, "0A 00 00 00 02 00 3F F0 00 00 00 00 00 00 00 40 00 00 00 00 00 00 00"},
      {Array{Obj({{"x", Array{nullptr}}})},
       "0A 00 00 00 01 03 00 01 'x' 0A 00 00 00 01 05 00 00 09"},
  };
  Encoder enc;
  for (const auto& c : cases) {
    MemoryWriter w;
    auto [n, err] = enc.EncodeAmf0(w, c.v);
    EXPECT_FALSE(err) << c.hex;
    // The expected text is parsed and printed again so that quoted characters and spacing take the
    // form ToHex gives: 'a' in the table is compared as 61.
    EXPECT_EQ(ToHex(w.data()), ToHex(Hex(c.hex)));
    EXPECT_EQ(n, w.data().size()) << c.hex;
  }
}

// The marker 08 is followed by a 32-bit count, here 3, but the list still ends with an empty key
// and 09 as an object does. 640 is 1.25 * 2^9, which gives the leading 40 84.
TEST(EncodeAmf0, EcmaArrayInKeyOrderAndBack) {
  Encoder enc;
  const Object meta = Obj({{"width", 640.0}, {"stereo", true}, {"encoder", "x"}});
  MemoryWriter w;
  auto [n, err] = enc.EncodeAmf0EcmaArray(w, meta, true);
  ASSERT_FALSE(err);
  EXPECT_EQ(ToHex(w.data()),
            ToHex(Hex("08 00 00 00 03 00 05 'width' 00 40 84 00 00 00 00 00 00 "
                      "00 06 'stereo' 01 01 00 07 'encoder' 02 00 01 'x' 00 00 09")));
  EXPECT_EQ(n, w.data().size());
  MemoryReader r(w.data());
  Decoder dec;
  auto [back, derr] = dec.DecodeAmf0(r);
  ASSERT_FALSE(derr);
  ASSERT_NE(back.asObject(), nullptr);
  EXPECT_EQ(*back.asObject(), meta);

  // Without the marker, an empty array is still seven bytes: four for the zero count, two for the
  // empty key and one for the end marker.
  MemoryWriter bare;
  enc.EncodeAmf0EcmaArray(bare, Object(), false);
  EXPECT_EQ(ToHex(bare.data()), ToHex(Hex("00 00 00 00 00 00 09")));
  // The marker is off here too, so the first write is the count and that is the step the error
  // names.
  FailingSink sink(1);
  EXPECT_EQ(enc.EncodeAmf0EcmaArray(sink, meta, false).second.text(),
            "encode amf0: unable to encode ecma array length: sink full");
}

// 65535 (FF FF) is the largest length a 16-bit field holds; one byte more needs marker 0C and a
// 32-bit length. The totals are 1 + 2 + 65535 = 65538 and 1 + 4 + 65536 = 65541.
TEST(EncodeAmf0, StringSwitchesToLongStringAbove65535Bytes) {
  Encoder enc;
  for (size_t size : {size_t{65535}, size_t{65536}}) {
    MemoryWriter w;
    auto [n, err] = enc.EncodeAmf0(w, std::string(size, 'x'));
    ASSERT_FALSE(err);
    const auto& d = w.data();
    if (size == 65535) {
      EXPECT_EQ(ToHex({d.begin(), d.begin() + 3}), "02 FF FF");
      EXPECT_EQ(n, 65538u);
    } else {
      EXPECT_EQ(ToHex({d.begin(), d.begin() + 5}), "0C 00 01 00 00");
      EXPECT_EQ(n, 65541u);
    }
    EXPECT_EQ(n, d.size());
    // And back.
    Decoder dec;
    MemoryReader r(d);
    auto [v, derr] = dec.DecodeAmf0(r);
    ASSERT_FALSE(derr);
    EXPECT_EQ(v.asString()->size(), size);
  }
}

// The type has to be rejected before its marker goes out, so that a caller who gets this error has
// an untouched sink.
TEST(EncodeAmf0, RefusedValuesWriteNothing) {
  struct Case {
    Value v;
    std::string err;
  } cases[] = {
      {TypedObject{"Foo", Object()}, "encode amf0: unsupported type typed object"},
      {TimePoint(), "encode amf0: unable to create object from map"},
      {Uintptr{1}, "encode amf0: unsupported type uintptr"},
  };
  Encoder enc;
  for (const auto& c : cases) {
    MemoryWriter w;
    auto [n, err] = enc.EncodeAmf0(w, c.v);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(w.data().empty());
  }
}

TEST(EncodeAmf0, KeyTooLongForItsLengthFieldIsRefused) {
  // Cutting the length to 16 bits would make the rest of the key read as values.
  Encoder enc;
  MemoryWriter w;
  auto [n, err] = enc.EncodeAmf0(w, Obj({{std::string(70000, 'k'), true}}));
  EXPECT_EQ(err.text(),
            "encode amf0: unable to encode object key: encode amf0: unable to encode string "
            "length: 70000 bytes do not fit in 16 bits");
  // The object marker is already out when the key is refused, so the count is 1 and not 0.
  EXPECT_EQ(n, 1u);
}

// The count grows by whole keys and values: 1 for the marker, 4 after the key, 9 after the value,
// 11 after the empty key, 12 at the end. A part that fails midway adds nothing, so with failAt 3
// the sink has accepted three bytes while the count stays at 1.
TEST(EncodeAmf0, SinkFailuresAreWrappedAndCounted) {
  // {a: "xy"}: writes are marker, key length, key, value marker, value length, value,
  // empty-key length, empty key, end marker.
  const Value obj = Obj({{"a", "xy"}});
  const std::string key = "encode amf0: unable to encode object key: ";
  const std::string val = "encode amf0: unable to encode object value: ";
  const std::string empty = "encode amf0: unable to encode object empty string: ";
  struct Case {
    // Position of the refused write, counted from 1. The encoding makes nine writes, the
    // zero-length one for the empty key included, so 10 is never reached and that case succeeds.
    int failAt;
    size_t n;
    std::string err;
  } cases[] = {
      {1, 0, "sink full"},
      {2, 1, key + "encode amf0: unable to encode string length: sink full"},
      {3, 1, key + "encode amf0: unable to encode string value: sink full"},
      {4, 4, val + "sink full"},
      {5, 4, val + "encode amf0: unable to encode string length: sink full"},
      {6, 4, val + "encode amf0: unable to encode string value: sink full"},
      {7, 9, empty + "encode amf0: unable to encode string length: sink full"},
      {8, 9, empty + "encode amf0: unable to encode string value: sink full"},
      {9, 11, "encode amf0: unable to object end marker: sink full"},
      {10, 12, ""},
  };
  Encoder enc;
  for (const auto& c : cases) {
    FailingSink sink(c.failAt);
    auto [n, err] = enc.EncodeAmf0(sink, obj);
    EXPECT_EQ(err.text(), c.err) << c.failAt;
    EXPECT_EQ(n, c.n) << c.failAt;
  }
}

TEST(EncodeAmf0, OtherStepsCountWhatCompleted) {
  Encoder enc;
  struct Case {
    // Wraps methods with different parameters in one signature. The lambdas hold enc by reference,
    // so it must be declared before the table and outlive it.
    std::function<std::pair<size_t, Error>(ByteSink&)> step;
    int failAt;
    size_t n;
    std::string err;
  } cases[] = {
      {[&](ByteSink& w) { return enc.EncodeAmf0Null(w); }, 1, 0, "sink full"},
      {[&](ByteSink& w) { return enc.EncodeAmf0Number(w, 1, true); }, 2, 1, "sink full"},
      {[&](ByteSink& w) { return enc.EncodeAmf0Boolean(w, true, true); }, 2, 1, "sink full"},
      {[&](ByteSink& w) { return enc.EncodeAmf0LongString(w, "ab", true); }, 2, 1,
       "encode amf0: unable to encode long string length: sink full"},
      {[&](ByteSink& w) { return enc.EncodeAmf0LongString(w, "ab", true); }, 3, 5,
       "encode amf0: unable to encode long string value: sink full"},
      {[&](ByteSink& w) {
         return enc.EncodeAmf0StrictArray(w, Array{1, 2}, true);
       },
       2, 1, "encode amf0: unable to encode strict array length: sink full"},
      {[&](ByteSink& w) {
         // Writes 1 and 2 are the marker and count, 3 and 4 the first number, and 5 the marker of
         // the second: 1 + 4 + 9 = 14 bytes completed.
         return enc.EncodeAmf0StrictArray(w, Array{1, 2}, true);
       },
       5, 14, "encode amf0: unable to encode strict array element: sink full"},
      {[&](ByteSink& w) { return enc.EncodeAmf0String(w, "ab", false); }, 2, 2,
       "encode amf0: unable to encode string value: sink full"},
  };
  for (const auto& c : cases) {
    FailingSink sink(c.failAt);
    auto [n, err] = c.step(sink);
    EXPECT_EQ(err.text(), c.err) << c.failAt;
    EXPECT_EQ(n, c.n) << c.err;
  }
}

}  // namespace
}  // namespace pacelens::amf
