/*
 * Feeds AMF0 byte sequences to the decoder and compares the value, the exact error text and the
 * number of bytes used, for good and broken input alike. Most cases are rows of one table, each
 * run with its own decoder. The later tests cover what a table row can't show: steps called
 * directly, the order in which containers enter the reference cache, and the nesting limit, which
 * AMF0 and the AMF3 values inside it share.
 */
#include <gtest/gtest.h>

#include "protocol/amf/amf.h"
#include "tests/amf/amf_test_util.h"

namespace pacelens::amf {
namespace {

using testing::DecodeBytes;
using testing::Hex;
using testing::Obj;

// Error texts are compared whole, so rewording one level of wrapping in the decoder changes many
// rows.
struct Case {
  const char* hex;
  Value want;  // also the value expected next to an error
  std::string err;
  size_t consumed;
};

const std::string kOne = "3F F0 00 00 00 00 00 00";

// An unsupported marker is refused before its payload: 07 00 01 uses one byte. A failed object or
// array loses the entries it had read, so 03 00 01 'a' 01 01 gives an empty object although "a"
// was complete. A typed object keeps its class name when its entries fail.
TEST(DecodeAmf0, Table) {
  // The bytes used can be added up. In the object with "a" twice: 1 for the marker, 3 + 1 for the
  // key and null, 3 + 9 for the key and number, 3 for the empty key and end marker, together 20. A
  // fixed-size field cut short says "unexpected EOF", a string "expected 10 got 4"; plain "EOF"
  // means that no byte was left for that read.
  const Case cases[] = {
      {"00 3F F0 00 00 00 00 00 00", 1.0, "", 9},
      {"00 3F F0", 0.0, "amf0 decode: unable to read number: unexpected EOF", 3},
      {"00", 0.0, "amf0 decode: unable to read number: EOF", 1},
      {"01 00", false, "", 2},
      {"01 01", true, "", 2},
      {"01 02", false, "decode amf0: unexpected value 2 for boolean", 2},
      {"01", false, "EOF", 1},  // bare: the command reader takes it for a clean end
      {"02 00 00", "", "", 3},
      {"02 00 03 'abc'", "abc", "", 6},
      {"02 00 0A 'abcd'", "",
       "decode amf0: unable to decode string value: decode read bytes failed: expected 10 got 4",
       7},
      {"02 00", "", "decode amf0: unable to decode string length: unexpected EOF", 2},
      {"05", nullptr, "", 1},
      {"06", nullptr, "", 1},
      {"0D", nullptr, "", 1},
      {"04", nullptr, "decode amf0: unsupported type movieclip", 1},
      {"07 00 01", nullptr, "decode amf0: unsupported type reference", 1},
      {"0E", nullptr, "decode amf0: unsupported type recordset", 1},
      {"09", nullptr, "decode amf0: unsupported type 9", 1},
      {"12", nullptr, "decode amf0: unsupported type 18", 1},
      {"", nullptr, "EOF", 0},
      {"03 00 00 09", Object(), "", 4},
      // A key set twice is listed twice; the map keeps the later value.
      {"03 00 01 'a' 05 00 01 'a' 00 3F F0 00 00 00 00 00 00 00 00 09",
       Obj({{"a", nullptr}, {"a", 1.0}}), "", 20},
      {"03 00 00 05", Object(),
       "decode amf0: expected object end marker: decode assert marker failed: expected 9 got 5", 4},
      {"03 00 00", Object(), "decode amf0: expected object end marker: EOF", 3},
      {"03 00 01 'a' 01 01", Object(), "decode amf0: unable to decode string length: EOF", 6},
      {"03 00 01 'a' 04", Object(),
       "decode amf0: unable to decode object value: decode amf0: unsupported type movieclip", 5},
      // Nested failures wrap once per level, outermost first.
      {"03 00 01 'a' 0A 00 00 00 01 04", Object(),
       "decode amf0: unable to decode object value: decode amf0: unable to decode strict array "
       "object: decode amf0: unsupported type movieclip",
       10},
      // The ECMA array count neither limits nor checks the entries.
      {"08 00 00 00 05 00 01 'a' 05 00 01 'b' 01 01 00 00 09", Obj({{"a", nullptr}, {"b", true}}),
       "", 17},
      {"08 00 00 00 00 00 01 'a' 05 00 01 'b' 05 00 01 'c' 05 00 00 09",
       Obj({{"a", nullptr}, {"b", nullptr}, {"c", nullptr}}), "", 20},
      {"08 00 00 00 01 00 01 'a'", Object(),
       "decode amf0: unable to decode ecma array object: decode amf0: unable to decode object "
       "value: EOF",
       8},
      {"08 00", Object(),
       "decode amf0: unable to decode ecma array object: decode amf0: unable to decode string "
       "length: EOF",
       2},
      {"0A 00 00 00 00", Array(), "", 5},
      {"0A 00 00 00 02 05 01 01", Array{nullptr, true}, "", 8},
      {"0A 00 00 00 03 05 05", Array(), "decode amf0: unable to decode strict array object: EOF",
       7},
      // A huge count reserves nothing and stops at the end of the data.
      {"0A FF FF FF FF 05", Array(), "decode amf0: unable to decode strict array object: EOF", 6},
      {"0A 00 00 00", Array(), "decode amf0: unable to decode strict array length: unexpected EOF",
       4},
      {"0B 3F F0 00 00 00 00 00 00 FF FF", 1.0, "", 11},
      {"0B 3F F0 00 00 00 00 00 00", 0.0, "decode amf0: unable to read 2 trail bytes in date: EOF",
       9},
      {"0B 3F F0 00 00 00 00 00 00 01", 0.0,
       "decode amf0: unable to read 2 trail bytes in date: decode read bytes failed: expected 2 "
       "got 1",
       10},
      {"0B 3F F0", 0.0,
       "decode amf0: unable to decode float in date: amf0 decode: unable to read number: "
       "unexpected EOF",
       3},
      {"0C 00 00 00 03 'abc'", "abc", "", 8},
      {"0C 00 00 00 00", "", "", 5},
      // 4 GiB declared, two bytes present: fails without allocating the declared size.
      {"0C FF FF FF FF 'ab'", "",
       "decode amf0: unable to decode long string value: decode read bytes failed: expected "
       "4294967295 got 2",
       7},
      {"0C 00 00", "", "decode amf0: unable to decode long string length: unexpected EOF", 3},
      {"0F 00 00 00 03 '<a>'", "<a>", "", 8},
      {"0F 00 00 00 09 '<a>'", "",
       "decode amf0: unable to decode long string value: decode read bytes failed: expected 9 "
       "got 3",
       8},
      {"10 00 03 'Foo' 00 01 'b' 01 01 00 01 'a' 05 00 00 09",
       TypedObject{"Foo", Obj({{"b", true}, {"a", nullptr}})}, "", 18},
      {"10 00", TypedObject(),
       "decode amf0: typed object unable to determine type: decode amf0: unable to decode string "
       "length: unexpected EOF",
       2},
      {"10 00 03 'Foo' 00 01 'a'", TypedObject{"Foo", Object()},
       "decode amf0: typed object unable to determine object: decode amf0: unable to decode "
       "object value: EOF",
       9},
      // AVM+: one AMF3 value follows.
      {"11 04 05", 5, "", 3},
      {"11 0D", nullptr, "decode amf3: unsupported type 13", 2},
  };
  for (const auto& c : cases) {
    // A new decoder per row keeps the tables filled by one row from affecting the next.
    Decoder dec;
    auto got = DecodeBytes(dec, Hex(c.hex), kAmf0);
    EXPECT_EQ(got.err.text(), c.err) << c.hex;
    // Checked for failures as well, because the command reader stores the value that comes with an
    // error.
    EXPECT_EQ(got.value, c.want) << c.hex;
    EXPECT_EQ(got.consumed, c.consumed) << c.hex;
  }
}

// With true a step reads the marker itself and compares it with its own. The number step meets the
// string marker 02 here and reports both numbers.
TEST(DecodeAmf0, StepsCheckTheirOwnMarkerWhenAsked) {
  Decoder dec;
  auto in = Hex("02 00 01 'x' 02");
  MemoryReader r(in);
  EXPECT_EQ(Texted(dec.DecodeAmf0String(r, true)), std::pair(std::string("x"), std::string()));
  auto [n, err] = dec.DecodeAmf0Number(r, true);
  EXPECT_EQ(err.text(), "decode assert marker failed: expected 0 got 2");
  auto in2 = Hex("05 06 0D 0F 00 00 00 00");
  MemoryReader r2(in2);
  EXPECT_FALSE(dec.DecodeAmf0Null(r2, true).second);
  EXPECT_FALSE(dec.DecodeAmf0Undefined(r2, true).second);
  EXPECT_FALSE(dec.DecodeAmf0Unsupported(r2, true).second);
  EXPECT_FALSE(dec.DecodeAmf0XmlDocument(r2, true).second);
  // Nothing left means each step took exactly its share: one byte for null, undefined and
  // unsupported, five for the empty XML document.
  EXPECT_EQ(r2.remaining(), 0u);
}

// A container is recorded when it starts, not when it is complete, so the outer array comes first
// although it finishes last. Moving the recording to the end would reverse that.
TEST(DecodeAmf0, RefCacheRecordsContainersAsTheyBegin) {
  Decoder dec;
  // strict array [ typed object A {} , object {} ]
  auto got = DecodeBytes(dec, Hex("0A 00 00 00 02 10 00 01 'A' 00 00 09 03 00 00 09"), kAmf0);
  ASSERT_FALSE(got.err);
  std::vector<Value::Kind> kinds;
  // Kinds are enough to show the order; what the entries hold isn't compared.
  for (const auto& v : dec.refCache()) kinds.push_back(v.kind());
  using K = Value::Kind;
  // The typed object's entries are read as an object, which records itself too.
  EXPECT_EQ(kinds, (std::vector<K>{K::kArray, K::kTypedObject, K::kObject, K::kObject}));
}

// One level is the strict array marker and a count of 1; the last byte is the marker of the
// innermost value. Depth 2 with 05 therefore means [[null]].
std::vector<uint8_t> nestedArrays(int depth, uint8_t innermost) {
  std::vector<uint8_t> out;
  for (int i = 0; i < depth; ++i) {
    auto level = Hex("0A 00 00 00 01");
    out.insert(out.end(), level.begin(), level.end());
  }
  out.push_back(innermost);
  return out;
}

TEST(DecodeAmf0, NestingDepthIsBounded) {
  Decoder dec;
  // The innermost null adds no level, so exactly kMaxNestingDepth arrays are accepted.
  auto ok = DecodeBytes(dec, nestedArrays(kMaxNestingDepth, 0x05), kAmf0);
  EXPECT_FALSE(ok.err);

  auto deep = DecodeBytes(dec, nestedArrays(kMaxNestingDepth + 1, 0x05), kAmf0);
  std::string want;
  // The array one past the limit produces the error, and each of the accepted arrays around it
  // wraps that error once while returning.
  for (int i = 0; i < kMaxNestingDepth; ++i) {
    want += "decode amf0: unable to decode strict array object: ";
  }
  want += "decode amf0: nesting deeper than 128 levels";
  EXPECT_EQ(deep.err.text(), want);

  // The bound is per value: the same decoder goes on decoding.
  EXPECT_FALSE(DecodeBytes(dec, nestedArrays(kMaxNestingDepth, 0x05), kAmf0).err);

  // An AMF3 value inside AMF0 counts toward the same bound.
  std::vector<uint8_t> mixed = nestedArrays(kMaxNestingDepth, 0x11);
  // The innermost marker 11 switches to AMF3, and these bytes are an AMF3 array holding one null.
  // That array is one level too many, provided the count isn't restarted at the switch.
  for (uint8_t b : Hex("09 03 01 01")) mixed.push_back(b);
  auto m = DecodeBytes(dec, mixed, kAmf0);
  // Looking for the last AMF0 wrapper joined to the AMF3 message shows that the inner decoder
  // refused the array.
  EXPECT_NE(m.err.text().find("strict array object: decode amf3: nesting deeper than 128 levels"),
            std::string::npos)
      << m.err.text().substr(m.err.text().size() - 200);
}

}  // namespace
}  // namespace pacelens::amf
