/*
 * Tests the AMF3 decoder in two parts. One table runs single values on a new decoder and checks
 * value, error text and bytes used. The reference tests then run several values on one decoder,
 * because strings, traits and objects each have a table that later values point into by index.
 * What enters a table, and when, decides what those indexes mean, so these tests fix the order of
 * entries as well as the decoded values. Nesting depth and direct calls of single steps come last.
 */
#include <gtest/gtest.h>

#include "protocol/amf/amf.h"
#include "tests/amf/amf_test_util.h"

namespace pacelens::amf {
namespace {

using testing::DecodeBytes;
using testing::Hex;
using testing::Obj;

// Time points count milliseconds, so the conversion multiplies by 1,000 and the argument must
// leave room for that in 64 bits.
TimePoint seconds(int64_t s) { return TimePoint(std::chrono::seconds(s)); }

// A U29 takes seven bits from each of its first three bytes, whose high bit means "more follows",
// and all eight from the fourth. 81 00 is 1 << 7, so 128. C0 80 80 00 is 0x40 << 22, so 2^28; from
// there on 2^29 is subtracted, which gives -268435456.
TEST(DecodeAmf3, Table) {
  // Headers use the low bits as flags. For strings, 07 is length 3 with the inline bit. For
  // objects, bit 0 means inline object, bit 1 inline trait, bit 2 externalizable, bit 3 dynamic,
  // and the rest counts sealed members: 0B is dynamic with none, 13 has one, 1B has one and is
  // dynamic. With bit 0 clear the rest is an index, so 0A 02 asks for object 1.
  struct Case {
    const char* hex;
    // What comes with an error depends on the kind: a failed object gives null, a failed array the
    // elements decoded so far, the other kinds their empty value.
    Value want;  // also the value expected next to an error
    std::string err;
    size_t consumed;
  } cases[] = {
      {"00", nullptr, "", 1},
      {"01", nullptr, "", 1},
      {"02", false, "", 1},
      {"03", true, "", 1},
      {"0D", nullptr, "decode amf3: unsupported type 13", 1},
      {"FF", nullptr, "decode amf3: unsupported type 255", 1},
      {"", nullptr, "EOF", 0},
      // U29 forms and the 29-bit two's complement.
      {"04 00", 0, "", 2},
      {"04 7F", 127, "", 2},
      {"04 81 00", 128, "", 3},
      {"04 FF 7F", 16383, "", 3},
      {"04 81 80 00", 16384, "", 4},
      {"04 80 C0 80 00", 0x200000, "", 5},
      {"04 BF FF FF FF", 268435455, "", 5},
      {"04 C0 80 80 00", -268435456, "", 5},
      {"04 FF FF FF FF", -1, "", 5},
      {"04 81", 0, "EOF", 2},  // the integer's U29 error comes back unchanged
      {"05 3F F0 00 00 00 00 00 00", 1.0, "", 9},
      {"05 3F F0", 0.0, "amf3 decode: unable to read double: unexpected EOF", 3},
      {"06 01", "", "", 2},
      {"06 07 'abc'", "abc", "", 5},
      {"06 0B 'abc'", "",
       "amf3 decode: unable to read string: decode read bytes failed: expected 5 got 3", 5},
      {"06", "",
       "amf3 decode: unable to decode string reference and length: amf3 decode: unable to decode "
       "reference int: EOF",
       1},
      // The largest declared length, 0x0FFFFFFF, over an empty rest.
      {"06 FF FF FF FF", "", "amf3 decode: unable to read string: EOF", 5},
      {"06 00", "", "amf3 decode: string reference 0 out of range (table holds 0)", 2},
      {"07 07 '<a>'", "<a>", "", 5},
      {"0B 01", "", "", 2},
      {"0B 07 'a'", "",
       "amf3 decode: unable to read xml string: decode read bytes failed: expected 3 got 1", 3},
      {"0B", "",
       "amf3 decode: unable to decode xml reference and length: amf3 decode: unable to decode "
       "reference int: EOF",
       1},
      // 1,500 ms and -1,500 ms: whole seconds, truncated toward zero.
      {"08 01 40 97 70 00 00 00 00 00", seconds(1), "", 10},
      {"08 01 C0 97 70 00 00 00 00 00", seconds(-1), "", 10},
      // 2^62 + 1,024 ms: 1,000 * 4,611,686,018,427,388 + 928, whose floating quotient
      // rounds up to the next whole second.
      {"08 01 43 D0 00 00 00 00 00 01", seconds(4611686018427388), "", 10},
      // Infinities saturate one second inside what the time point holds; NaN is the epoch.
      {"08 01 7F F0 00 00 00 00 00 00", seconds(9223372036854774), "", 10},
      {"08 01 FF F0 00 00 00 00 00 00", seconds(-9223372036854774), "", 10},
      {"08 01 7F F8 00 00 00 00 00 00", seconds(0), "", 10},
      {"08 01 3F", TimePoint(), "amf3 decode: unable to read double: unexpected EOF", 3},
      {"08", TimePoint(),
       "amf3 decode: unable to decode date reference and length: amf3 decode: unable to decode "
       "reference int: EOF",
       1},
      {"09 01 01", Array(), "", 3},
      {"09 03 01 04 07", Array{7}, "", 5},
      {"09 03 03 'a'", Array(),
       "amf3 decode: array key is not empty, can't handle associative array", 4},
      {"09 03", Array(),
       "amf3 decode: unable to read key for array: amf3 decode: unable to decode string reference "
       "and length: amf3 decode: unable to decode reference int: EOF",
       2},
      // A failed element returns the elements decoded before it.
      {"09 05 01 04 01", Array{1}, "amf3 decode: array element could not be decoded: EOF", 5},
      {"09", Array(),
       "amf3 decode: unable to decode array reference and length: amf3 decode: unable to decode "
       "reference int: EOF",
       1},
      {"0A 0B 01 03 'a' 04 01 01", Obj({{"a", 1}}), "", 8},
      // Class Foo, one sealed member x: the class name is not kept.
      {"0A 13 07 'Foo' 03 'x' 04 05", Obj({{"x", 5}}), "", 10},
      // A dynamic key equal to a sealed name stands twice.
      {"0A 1B 01 03 'x' 04 05 03 'x' 04 06 01", Obj({{"x", 5}, {"x", 6}}), "", 12},
      {"0A 13 07 'Foo' 03 'x' 0D", nullptr,
       "amf3 decode: unable to decode object property: decode amf3: unsupported type 13", 9},
      {"0A 0B 01 03 'a'", nullptr, "amf3 decode: unable to decode dynamic value: EOF", 5},
      {"0A 0B 01 03 'a' 01", nullptr,
       "amf3 decode: unable to decode dynamic key: amf3 decode: unable to decode string reference "
       "and length: amf3 decode: unable to decode reference int: EOF",
       6},
      {"0A 13", nullptr,
       "amf3 decode: unable to read trait type for object: amf3 decode: unable to decode string "
       "reference and length: amf3 decode: unable to decode reference int: EOF",
       2},
      {"0A 13 01", nullptr,
       "amf3 decode: unable to read trait property for object: amf3 decode: unable to decode "
       "string reference and length: amf3 decode: unable to decode reference int: EOF",
       3},
      {"0A", nullptr,
       "amf3 decode: unable to decode object reference and length: amf3 decode: unable to decode "
       "reference int: EOF",
       1},
      {"0A 02", nullptr, "amf3 decode: object reference 1 out of range (table holds 0)", 2},
      {"0A 01", nullptr, "amf3 decode: trait reference 0 out of range (table holds 0)", 2},
      {"09 00", Array(), "amf3 decode: object reference 0 out of range (table holds 0)", 2},
      {"08 00", TimePoint(), "amf3 decode: object reference 0 out of range (table holds 0)", 2},
      {"0C 00", Bytes(), "amf3 decode: object reference 0 out of range (table holds 0)", 2},
      {"07 00", "", "amf3 decode: object reference 0 out of range (table holds 0)", 2},
      {"0A 07 07 'Foo'", nullptr, "amf3 decode: unable to decode external type Foo, no handler", 6},
      {"0C 05 01 02", Bytes{1, 2}, "", 4},
      {"0C 01", Bytes(), "", 2},
      {"0C 07 01", Bytes(),
       "amf3 decode: unable to read bytearray: decode read bytes failed: expected 3 got 1", 3},
      // The largest byte array a header declares fails without being allocated.
      {"0C FF FF FF FF 01 02", Bytes(),
       "amf3 decode: unable to read bytearray: decode read bytes failed: expected 268435455 got 2",
       7},
      {"0C", Bytes(),
       "amf3 decode: unable to decode byte array reference and length: amf3 decode: unable to "
       "decode reference int: EOF",
       1},
  };
  for (const auto& c : cases) {
    // The out-of-range rows need empty tables, so decoders can't be shared between rows.
    Decoder dec;
    auto got = DecodeBytes(dec, Hex(c.hex), kAmf3);
    EXPECT_EQ(got.err.text(), c.err) << c.hex;
    EXPECT_EQ(got.value, c.want) << c.hex;
    EXPECT_EQ(got.consumed, c.consumed) << c.hex;
  }
}

// Decodes the values of `hex` one after the other with one decoder.
std::vector<Value> decodeAll(Decoder& dec, const char* hex) {
  // The reader works on this buffer, so it is kept in a variable that lives as long as the reader.
  auto bytes = Hex(hex);
  MemoryReader r(bytes);
  std::vector<Value> out;
  while (r.remaining() > 0) {
    auto [v, err] = dec.DecodeAmf3(r);
    EXPECT_FALSE(err) << err.text();
    // After a failure the position may be in the middle of a value, so what follows can't be
    // decoded sensibly.
    if (err) break;
    out.push_back(v);
  }
  return out;
}

TEST(DecodeAmf3References, EmptyStringsTakeNoEntry) {
  Decoder dec;
  // Both empty strings are sent inline as 01. If they took entries, index 0 would be "" and the
  // last two values would not be "abc".
  auto vals = decodeAll(dec, "06 01 06 07 'abc' 06 01 06 00 06 00");
  EXPECT_EQ(vals, (std::vector<Value>{"", "abc", "", "abc", "abc"}));
  ASSERT_EQ(dec.stringRefs().size(), 1u);
  EXPECT_EQ(*dec.stringRefs()[0], "abc");
}

TEST(DecodeAmf3References, StringsOfEveryRoleShareOneTable) {
  // Class name, sealed name, then a plain string and a dynamic key by reference.
  Decoder dec;
  // "Foo" becomes string 0 and "x" string 1. Then 06 00 fetches "Foo"; in the second object the
  // key 02 and the value 06 02 both fetch "x", as 02 is index 1 shifted left. The final 01 is the
  // empty key that ends the dynamic members.
  auto vals = decodeAll(dec, "0A 13 07 'Foo' 03 'x' 04 05 06 00 0A 0B 01 02 06 02 01");
  ASSERT_EQ(vals.size(), 3u);
  EXPECT_EQ(vals[1], Value("Foo"));
  EXPECT_EQ(vals[2], Obj({{"x", "x"}}));
  ASSERT_EQ(dec.stringRefs().size(), 2u);
  EXPECT_EQ(*dec.stringRefs()[1], "x");
  ASSERT_EQ(dec.traitRefs().size(), 2u);
  EXPECT_EQ(dec.traitRefs()[0], (Trait{"Foo", false, false, {"x"}}));
  // The empty class name is part of the trait but takes no string entry, so the string table stays
  // at two.
  EXPECT_EQ(dec.traitRefs()[1], (Trait{"", false, true, {}}));
}

TEST(DecodeAmf3References, TraitByReference) {
  Decoder dec;
  // The second header 01 has its trait bit clear and therefore means trait 0. Only the value of
  // "x" follows, since its name is already known from the trait.
  auto vals = decodeAll(dec, "0A 13 07 'Foo' 03 'x' 04 05 0A 01 04 06");
  EXPECT_EQ(vals, (std::vector<Value>{Obj({{"x", 5}}), Obj({{"x", 6}})}));
  EXPECT_EQ(dec.traitRefs().size(), 1u);
  // Reusing a trait still makes a new object, so the object table grows while the trait table
  // doesn't.
  EXPECT_EQ(dec.objectRefs().size(), 2u);
}

// References are plain positions in this table, so adding an entry too early, too late or not at
// all would shift the indexes after it.
TEST(DecodeAmf3References, ObjectTableOrder) {
  struct Case {
    const char* hex;
    std::vector<Value::Kind> kinds;
  } cases[] = {
      // The object reserves its entry before its members: object, then its array.
      {"0A 0B 01 03 'l' 09 01 01 01", {Value::Kind::kObject, Value::Kind::kArray}},
      // The array joins after its elements: object, then the array.
      {"09 03 01 0A 0B 01 01", {Value::Kind::kObject, Value::Kind::kArray}},
      // Dates, byte arrays (also empty) and non-empty XML take entries; empty XML does not.
      {"08 01 00 00 00 00 00 00 00 00 0C 01 07 01 0B 03 'x'",
       {Value::Kind::kTime, Value::Kind::kBytes, Value::Kind::kString}},
  };
  for (const auto& c : cases) {
    Decoder dec;
    // The values themselves don't matter here; decoding is done for what it leaves in the table.
    decodeAll(dec, c.hex);
    std::vector<Value::Kind> kinds;
    for (const auto& v : dec.objectRefs()) kinds.push_back(v.kind());
    EXPECT_EQ(kinds, c.kinds) << c.hex;
  }
}

// An index n is sent as n << 1: 0A 00, 08 02, 09 04, 0C 06 and 0B 08 fetch entries 0 to 4. The XML
// was stored under marker 07 and is fetched under 0B, so both markers use the same table.
TEST(DecodeAmf3References, ReferencesResolveToTheEntries) {
  Decoder dec;
  // 0: object {a: 1}; 1: date 1 s; 2: array [0:date]; 3: bytes; 4: xml.
  auto vals = decodeAll(dec,
                        "0A 0B 01 03 'a' 04 01 01 08 01 40 97 70 00 00 00 00 00 09 03 01 08 02 "
                        "0C 03 AA 07 03 'x' 0A 00 08 02 09 04 0C 06 0B 08");
  ASSERT_EQ(vals.size(), 10u);
  EXPECT_EQ(vals[5], vals[0]);
  EXPECT_EQ(vals[6], Value(seconds(1)));
  EXPECT_EQ(vals[7], vals[2]);
  EXPECT_EQ(vals[8], Value(Bytes{0xAA}));
  EXPECT_EQ(vals[9], Value("x"));
  // Five inline values made five entries. The date reference inside the array and the five
  // references at the end added none.
  EXPECT_EQ(dec.objectRefs().size(), 5u);
}

// An index can be in range and still name the wrong kind of value. Each step that needs a certain
// kind must report that and not convert the entry.
TEST(DecodeAmf3References, WrongKindOfEntry) {
  struct Case {
    const char* ref;
    std::string err;
  } cases[] = {
      {"08 00", "amf3 decode: unable to extract time from date object references"},
      {"09 00", "amf3 decode: unable to extract array from object references"},
      {"0C 00", "amf3 decode: unable to convert object ref to bytes"},
      {"07 00", "amf3 decode: cannot coerce object reference into xml string"},
  };
  for (const auto& c : cases) {
    // A new decoder per row puts the object at index 0 again.
    Decoder dec;
    auto obj = DecodeBytes(dec, Hex("0A 0B 01 01"), kAmf3);  // entry 0: an object
    ASSERT_FALSE(obj.err);
    EXPECT_EQ(DecodeBytes(dec, Hex(c.ref), kAmf3).err.text(), c.err);
  }
  // An object reference takes whatever the entry holds.
  Decoder dec;
  decodeAll(dec, "09 01 01");
  EXPECT_EQ(DecodeBytes(dec, Hex("0A 00"), kAmf3).value, Value(Array()));
}

TEST(DecodeAmf3References, MemberReferringToItsOwnObjectGetsNull) {
  Decoder dec;
  // When 0A 00 is read, entry 0 is reserved but not yet filled, so "a" becomes null. This also
  // keeps a value from containing itself.
  auto got = DecodeBytes(dec, Hex("0A 0B 01 03 'a' 0A 00 01"), kAmf3);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value, Obj({{"a", nullptr}}));
  // Once the object is complete it replaces the null, so later references get the finished value.
  EXPECT_EQ(dec.objectRefs()[0], got.value);
}

TEST(DecodeAmf3References, FailedObjectKeepsItsReservedEntryNull) {
  Decoder dec;
  // The object takes entry 0 and the array under "a" entry 1; then marker 0D under "b" fails.
  // Entry 0 is not removed, because that would move the array to index 0.
  auto got = DecodeBytes(dec, Hex("0A 0B 01 03 'a' 09 01 01 03 'b' 0D"), kAmf3);
  EXPECT_EQ(got.err.text(),
            "amf3 decode: unable to decode dynamic value: decode amf3: unsupported type 13");
  ASSERT_EQ(dec.objectRefs().size(), 2u);
  EXPECT_TRUE(dec.objectRefs()[0].isNull());
  EXPECT_EQ(dec.objectRefs()[1], Value(Array()));
}

TEST(DecodeAmf3References, ManyReferencesShareInsteadOfCopying) {
  // Four levels of 200 references each: over 10^11 leaves if references were copied.
  std::vector<uint8_t> in = Hex("09 82 11 01");  // array of 136 elements
  // The base array holds 136 inline strings. 82 11 is 2 * 128 + 17 = 273, which is 136 << 1 with
  // the inline bit; 83 11 below is 401, for 200.
  for (int i = 0; i < 136; ++i) in.insert(in.end(), {0x06, 0x03, 'x'});
  for (int level = 0; level < 4; ++level) {
    for (uint8_t b : Hex("09 83 11 01")) in.push_back(b);  // 200 elements
    // An array enters the table after its elements, so while this level is read the newest entry
    // has index `level`, the array built just before. Each level thus points 200 times at the
    // previous one.
    for (int i = 0; i < 200; ++i) in.insert(in.end(), {0x09, static_cast<uint8_t>(level << 1)});
  }
  Decoder dec;
  MemoryReader r(in);
  // Five values: the base array and the four levels above it.
  for (int i = 0; i < 5; ++i) {
    auto [v, err] = dec.DecodeAmf3(r);
    ASSERT_FALSE(err) << err.text();
    if (i == 4) {
      const Array& top = *v.asArray();
      // Fatal, because the comparisons after it index up to element 199.
      ASSERT_EQ(top.size(), 200u);
      // The same storage, not a copy.
      EXPECT_EQ(top[0].asArray(), top[199].asArray());
      EXPECT_EQ(top[0].asArray(), dec.objectRefs()[3].asArray());
    }
  }
}

TEST(DecodeAmf3, NestingDepthIsBounded) {
  // 09 03 01 is an array of one element with the empty key that ends its named part. The last 01
  // is a null, which adds no level.
  auto nested = [](int depth) {
    std::vector<uint8_t> out;
    for (int i = 0; i < depth; ++i) out.insert(out.end(), {0x09, 0x03, 0x01});
    out.push_back(0x01);
    return out;
  };
  Decoder dec;
  EXPECT_FALSE(DecodeBytes(dec, nested(kMaxNestingDepth), kAmf3).err);
  auto deep = DecodeBytes(dec, nested(kMaxNestingDepth + 1), kAmf3);
  std::string want;
  for (int i = 0; i < kMaxNestingDepth; ++i) {
    // The refused array is wrapped once by each accepted array around it, as in AMF0 but with this
    // decoder's text.
    want += "amf3 decode: array element could not be decoded: ";
  }
  want += "decode amf3: nesting deeper than 128 levels";
  EXPECT_EQ(deep.err.text(), want);
  // Objects count as well.
  std::vector<uint8_t> objs;
  // The bound is inclusive, so this makes one object more than allowed, each being the value of
  // "a" in the one before. No closing keys are needed, since decoding fails at the innermost
  // object.
  for (int i = 0; i <= kMaxNestingDepth; ++i)
    objs.insert(objs.end(), {0x0A, 0x0B, 0x01, 0x03, 'a'});
  objs.push_back(0x01);
  auto o = DecodeBytes(dec, objs, kAmf3);
  // The end of the text is enough: it shows that the refusal came from a value inside an object.
  EXPECT_TRUE(o.err.text().ends_with("dynamic value: decode amf3: nesting deeper than 128 levels"));
}

// A wrong marker is used up all the same. The first call takes 0C and fails, so the next one
// starts at 07 01 and succeeds; likewise the string step takes 01 and leaves 04 05 to the integer
// step.
TEST(DecodeAmf3, StepsCheckTheirOwnMarkerWhenAsked) {
  Decoder dec;
  auto in = Hex("0C 07 01 0B 03 'z' 01 04 05");
  MemoryReader r(in);
  EXPECT_EQ(dec.DecodeAmf3Xml(r, true).second.text(),
            "decode assert marker failed: expected 7 or 11, got 12");
  EXPECT_EQ(Texted(dec.DecodeAmf3Xml(r, true)), std::pair(std::string(), std::string()));
  EXPECT_EQ(Texted(dec.DecodeAmf3Xml(r, true)), std::pair(std::string("z"), std::string()));
  EXPECT_EQ(dec.DecodeAmf3String(r, true).second.text(),
            "decode assert marker failed: expected 6 got 1");
  EXPECT_EQ(Texted(dec.DecodeAmf3Integer(r, true)), std::pair(int32_t{5}, std::string()));

  auto in2 = Hex("09 01 01 0C 03 AA 08 01 00 00 00 00 00 00 00 00 01 02");
  MemoryReader r2(in2);
  EXPECT_EQ(Texted(dec.DecodeAmf3Array(r2, true)), std::pair(Array(), std::string()));
  EXPECT_EQ(Texted(dec.DecodeAmf3ByteArray(r2, true)), std::pair(Bytes{0xAA}, std::string()));
  // Eight zero bytes are 0 ms, the epoch, which is also the default TimePoint.
  EXPECT_EQ(Texted(dec.DecodeAmf3Date(r2, true)), std::pair(TimePoint(), std::string()));
  EXPECT_EQ(dec.DecodeAmf3Object(r2, true).second.text(),
            "decode assert marker failed: expected 10 got 1");
  // With false the step doesn't read a marker. If it did, it would take the 02 that the next call
  // has to find.
  EXPECT_FALSE(dec.DecodeAmf3Null(r2, false).second);
  EXPECT_EQ(dec.DecodeAmf3True(r2, true).second.text(),
            "decode assert marker failed: expected 3 got 2");
}

}  // namespace
}  // namespace pacelens::amf
