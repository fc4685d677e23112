/*
 * Checks the AMF3 encoder the same way as its AMF0 counterpart: exact bytes, returned count, and
 * error text with the prefix of each enclosing step. The main table covers which integers fit the
 * compact form and which become doubles, the header bits of strings, arrays and objects, and the
 * rounding of dates to whole seconds. The remaining tests cover the U29 limit, unsupported values,
 * and a sink that refuses a chosen write. As there, the order of individual writes matters to the
 * expected results.
 */
#include <gtest/gtest.h>

#include "protocol/amf/amf.h"
#include "tests/amf/amf_test_util.h"

namespace pacelens::amf {
namespace {

using testing::FailingSink;
using testing::Hex;
using testing::Obj;
using testing::ToHex;

// Integers after marker 04 carry seven bits per byte with the high bit meaning that more follow,
// except that a fourth byte carries eight. So 300 = 2 * 128 + 44 becomes 82 2C. The encoder uses
// this form from 0 to 268435455 (2^28 - 1); negative and larger values become doubles under marker
// 05.
TEST(EncodeAmf3, Table) {
  using std::chrono::milliseconds;
  // Lengths are shifted left one bit with the low bit set to mark inline data: "abc" has header 3
  // * 2 + 1 = 07, and a two-element array 05. An object header is the member count times 16 plus
  // 3, so two members give 23. The 01 after an array header is the empty key that closes its named
  // part; after an object header it is an empty class name.
  struct Case {
    Value v;
    std::string hex;
  } cases[] = {
      {nullptr, "01"},
      {true, "03"},
      {false, "02"},
      {Int{5}, "04 05"},
      {Int{268435455}, "04 BF FF FF FF"},
      {Int{268435456}, "05 41 B0 00 00 00 00 00 00"},
      {Int{-1}, "05 BF F0 00 00 00 00 00 00"},
      {int8_t{-1}, "05 BF F0 00 00 00 00 00 00"},
      {int16_t{300}, "04 82 2C"},
      {int32_t{0x3FFF}, "04 FF 7F"},
      {int32_t{0x4000}, "04 81 80 00"},
      {int32_t{0x1FFFFF}, "04 FF FF 7F"},
      {int32_t{0x200000}, "04 80 C0 80 00"},
      {uint8_t{128}, "04 81 00"},
      {uint16_t{65535}, "04 83 FF 7F"},
      {uint32_t{0x10000000}, "05 41 B0 00 00 00 00 00 00"},
      {Uint{7}, "04 07"},
      // Declared 64-bit integers are always doubles.
      {int64_t{5}, "05 40 14 00 00 00 00 00 00"},
      {uint64_t{5}, "05 40 14 00 00 00 00 00 00"},
      {1.5f, "05 3F F8 00 00 00 00 00 00"},
      {1.5, "05 3F F8 00 00 00 00 00 00"},
      {"", "06 01"},
      {"abc", "06 07 'abc'"},
      // No string references: the same string is written again in full.
      {Array{"abc", "abc"}, "09 05 01 06 07 'abc' 06 07 'abc'"},
      {Bytes{0x01, 0xFF}, "09 05 01 04 01 04 81 7F"},
      {Array(), "09 01 01"},
      // Members sorted by name, whatever the insertion order.
      {Obj({{"b", Int{1}}, {"a", Int{2}}}), "0A 23 01 03 'a' 03 'b' 04 02 04 01"},
      {Obj({{"n", nullptr}}), "0A 13 01 03 'n' 01"},
      {Object(), "0A 03 01"},
      {TypedObject{"Foo", Object()}, "0A 03 07 'Foo'"},
      {TimePoint(milliseconds(1999)), "08 01 40 8F 40 00 00 00 00 00"},
      // Rounded toward the past before 1970 too: -0.5 s is written as -1000 ms.
      {TimePoint(milliseconds(-500)), "08 01 C0 8F 40 00 00 00 00 00"},
      // Beyond 2^53 ms the nearest double to the product can fall short of the second,
      // toward zero; the one a step further out is written, which reads back the same.
      {TimePoint(std::chrono::seconds(72057594037929)), "08 01 43 70 00 00 00 00 00 43"},
      {TimePoint(std::chrono::seconds(-72064838948697)), "08 01 C3 70 00 69 6D 65 53 3B"},
  };
  Encoder enc;
  for (const auto& c : cases) {
    MemoryWriter w;
    auto [n, err] = enc.EncodeAmf3(w, c.v);
    EXPECT_FALSE(err) << c.hex << ": " << err.text();
    EXPECT_EQ(ToHex(w.data()), ToHex(Hex(c.hex)));
    EXPECT_EQ(n, w.data().size()) << c.hex;
  }
}

// 0x20000000 is 2^29, the first value that needs a thirtieth bit. The largest valid value then
// goes to the same writer, so the final comparison also depends on the refused call having left it
// empty.
TEST(EncodeAmf3, U29OutOfRangeWritesNothing) {
  Encoder enc;
  MemoryWriter w;
  auto [n, err] = enc.encodeAmf3Uint29(w, 0x20000000);
  EXPECT_EQ(err.text(), "amf3 encode: cannot encode u29 with value 536870912 (out of range)");
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(w.data().empty());
  auto [n2, err2] = enc.encodeAmf3Uint29(w, 0x1FFFFFFF);
  EXPECT_FALSE(err2);
  EXPECT_EQ(ToHex(w.data()), "FF FF FF FF");
}

TEST(EncodeAmf3, UnsupportedValues) {
  Encoder enc;
  MemoryWriter w;
  auto [n, err] = enc.EncodeAmf3(w, Uintptr{1});
  EXPECT_EQ(err.text(), "encode amf3: unsupported type uintptr");
  EXPECT_EQ(n, 0u);

  // What was written before the failing element stays written.
  MemoryWriter w2;
  // The header 05 has already announced two elements when the second is refused, so the four bytes
  // left behind are an incomplete array.
  auto [n2, err2] = enc.EncodeAmf3(w2, Array{true, Uintptr{1}});
  EXPECT_EQ(err2.text(),
            "amf3 encode: cannot encode array element: encode amf3: unsupported type uintptr");
  EXPECT_EQ(ToHex(w2.data()), "09 05 01 03");
  EXPECT_EQ(n2, 4u);
}

// As in AMF0, the count moves in whole parts: 2 after marker and header, 4 after the class, 6
// after the name, 9 after the value. With failAt 9 the value's marker and length were accepted,
// yet the count stays at 6.
TEST(EncodeAmf3, SinkFailuresAreWrappedAndCounted) {
  // C{a: "x"}: marker, header, class length, class, name length, name, value marker,
  // value length, value.
  Encoder enc;
  const Value obj = TypedObject{"C", Obj({{"a", "x"}})};
  const Value date = TimePoint();
  const Value arr = Array{1};
  const std::string u29s = "amf3 encode: cannot encode u29 for string: sink full";
  const std::string bytes = "encode amf3: unable to encode string value: sink full";
  struct Case {
    // A reference, so the rows share the three values declared above, which must stay alive while
    // the table is used.
    const Value& v;
    int failAt;
    size_t n;
    std::string err;
  } cases[] = {
      {obj, 1, 0, "sink full"},
      {obj, 2, 1, "amf3 encode: cannot encode trait header for object: sink full"},
      {obj, 3, 2, "amf3 encode: cannot encode trait type for object: " + u29s},
      {obj, 4, 2, "amf3 encode: cannot encode trait type for object: " + bytes},
      {obj, 5, 4, "amf3 encode: cannot encode trait property for object: " + u29s},
      {obj, 6, 4, "amf3 encode: cannot encode trait property for object: " + bytes},
      {obj, 7, 6, "amf3 encode: cannot encode sealed object value: sink full"},
      {obj, 8, 6, "amf3 encode: cannot encode sealed object value: " + u29s},
      {obj, 9, 6, "amf3 encode: cannot encode sealed object value: " + bytes},
      {obj, 10, 9, ""},
      {date, 2, 1, "amf3 encode: unable to write date reference byte: sink full"},
      {date, 3, 2, "amf3 encode: unable to write date double: sink full"},
      {arr, 2, 1, "amf3 encode: cannot encode u29 for array: sink full"},
      {arr, 3, 2, "amf3 encode: cannot encode empty string for array: sink full"},
      {arr, 4, 3, "amf3 encode: cannot encode array element: sink full"},
      {arr, 5, 3, "amf3 encode: cannot encode array element: sink full"},
  };
  for (const auto& c : cases) {
    FailingSink sink(c.failAt);
    auto [n, err] = enc.EncodeAmf3(sink, c.v);
    EXPECT_EQ(err.text(), c.err) << c.failAt;
    EXPECT_EQ(n, c.n) << c.err;
  }
  // The per-type steps without their markers.
  FailingSink sink(2);
  // Write 1 is the marker and write 2 the eight-byte number, so one byte is complete when the sink
  // refuses.
  EXPECT_EQ(Texted(enc.EncodeAmf3Double(sink, 1, true)),
            std::pair(size_t{1}, std::string("sink full")));
  MemoryWriter w;
  // Null is nothing but its marker, so with the marker off it adds no bytes and the writer ends up
  // holding just the integer.
  EXPECT_EQ(enc.EncodeAmf3Null(w, false).first, 0u);
  EXPECT_EQ(enc.EncodeAmf3Integer(w, 5, false).first, 1u);
  EXPECT_EQ(ToHex(w.data()), "05");
}

}  // namespace
}  // namespace pacelens::amf
