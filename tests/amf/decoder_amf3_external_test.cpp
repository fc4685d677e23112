/*
 * Covers AMF3 objects whose body is read by a function chosen by class name: the built-in readers
 * for DSA, DSK and ArrayCollection, and handlers registered by the caller. external() puts the
 * object header in front of a body, and the decoder picks the reader from the class name in it.
 * The built-in message readers work through groups of flag bytes that announce which fields
 * follow, so readFlags is also tested by itself.
 */
#include <gtest/gtest.h>

#include "protocol/amf/amf.h"
#include "tests/amf/amf_test_util.h"

namespace pacelens::amf {
namespace {

using testing::DecodeBytes;
using testing::Hex;
using testing::Obj;

// An externalizable object header with an inline trait of the class, then the body.
std::vector<uint8_t> external(const std::string& cls, const std::string& body) {
  // 07 has its three low bits set: inline object, inline trait, externalizable. The name length is
  // shifted left with the low bit set and must fit one byte, so names may have up to 63
  // characters; the 33 of ArrayCollection's full name give 67.
  std::vector<uint8_t> out = {0x0A, 0x07, static_cast<uint8_t>(cls.size() << 1 | 1)};
  for (char c : cls) out.push_back(static_cast<uint8_t>(c));
  for (uint8_t b : Hex(body)) out.push_back(b);
  return out;
}

const std::string kDsa = "DSA";
const std::string kDsk = "DSK";
const std::string kAc = "flex.messaging.io.ArrayCollection";

// In 81 01, bit 7 of 81 says that another flag byte follows and bit 0 announces "body"; bit 0 of
// 01 announces "clientIdBytes". The values come after the flags, 04 01 and 0C 03 AA, and the next
// group starts with its own flags. DSA reads two groups and DSK three, which is why three zero
// bytes make an empty DSK. An extra field is named after its flag byte and bit: 04 as the first
// byte gives extra_0_2.
TEST(DecodeAmf3External, Table) {
  const std::string dsa = "amf3 decode: unable to decode dsa: ";
  const std::string dsk = "amf3 decode: unable to decode dsk: ";
  const std::string abstractOfAsync =
      "unable to decode abstract for async: unable to decode abstract external: ";
  struct Case {
    // A reference, so a row has to name a string that outlives the table, such as the constants
    // above.
    const std::string& cls;
    const char* body;
    Value want;  // the fields read so far next to an error
    std::string err;
  } cases[] = {
      {kDsk, "00 00 00", Object(), ""},
      {kDsa, "81 01 04 01 0C 03 AA 01 06 03 'c'",
       Obj({{"body", 1}, {"clientIdBytes", Bytes{0xAA}}, {"correlationId", "c"}}), ""},
      // 0x7F announces the seven named fields, "body" to "timeToLive", and no extra.
      {kDsa, "7F 04 01 04 02 04 03 04 04 04 05 04 06 04 07 00",
       Obj({{"body", 1},
            {"clientId", 2},
            {"destination", 3},
            {"headers", 4},
            {"messageId", 5},
            {"timeStamp", 6},
            {"timeToLive", 7}}),
       ""},
      // Bits no name covers, up to bit 5, are extra fields; bit 6 there announces nothing.
      {kDsa, "00 04 04 09", Obj({{"extra_0_2", 9}}), ""},
      {kDsa, "00 40", Object(), ""},
      {kDsk, "00 00 21 04 01 04 02", Obj({{"extra_0_0", 1}, {"extra_0_5", 2}}), ""},
      // Both series can give extra_1_2: set twice, listed twice.
      {kDsa, "80 04 04 01 80 04 04 02", Obj({{"extra_1_2", 1}, {"extra_1_2", 2}}), ""},
      {kAc, "09 03 01 04 07", Array{7}, ""},
      {kDsa, "", Object(),
       dsa + abstractOfAsync + "unable to read flags: unable to read flags: EOF"},
      {kDsa, "81", Object(),
       dsa + abstractOfAsync + "unable to read flags: unable to read flags: EOF"},
      {kDsk, "00", Object(),
       dsk + "unable to decode async for ack: unable to decode async external: unable to read "
             "flags: unable to read flags: EOF"},
      {kDsa, "03 04 01 0D", Obj({{"body", 1}}),
       dsa + abstractOfAsync +
           "unable to decode external field clientId 0 1 ([]byte{0x3}): decode amf3: unsupported "
           "type 13"},
      {kDsa, "FF 00 0D", Object(),
       dsa + abstractOfAsync +
           "unable to decode external field body 0 0 ([]byte{0xff, 0x0}): decode amf3: "
           "unsupported type 13"},
      {kDsk, "00 00 01", Object(),
       dsk + "unable to decode ack external: unable to decode post-external field 0 0 "
             "([]byte{0x1}): EOF"},
      {kAc, "0D", nullptr,
       "amf3 decode: unable to decode ac: cannot decode child of array collection: decode amf3: "
       "unsupported type 13"},
  };
  for (const auto& c : cases) {
    Decoder dec;
    auto in = external(c.cls, c.body);
    auto got = DecodeBytes(dec, in, kAmf3);
    EXPECT_EQ(got.err.text(), c.err) << c.cls << " " << c.body;
    EXPECT_EQ(got.value, c.want) << c.cls << " " << c.body;
    // How far a failed read got isn't checked.
    if (!got.err) {
      EXPECT_EQ(got.consumed, in.size()) << c.body;
      // The object's reserved entry holds the reader's result.
      EXPECT_EQ(dec.objectRefs()[0], c.want) << c.body;
    }
  }
}

// The handler is looked up by class name and reads the body straight from the source, so it must
// consume exactly its own bytes. Here it turns one byte into an Int: 2A gives 42.
TEST(DecodeAmf3External, RegisteredHandlers) {
  Decoder dec;
  dec.externalHandlers()["Foo"] = [](Decoder& d, ByteSource& r) -> std::pair<Value, Error> {
    auto [b, err] = ReadByte(r);
    if (err) return {Value(), err};
    // A value returned with an error isn't dropped: the decoder wraps the error and passes
    // "partial" on.
    if (b == 0xEE) return {Value("partial"), Error("boom")};
    return {Value(Int{b}), {}};
  };
  auto ok = DecodeBytes(dec, external("Foo", "2A"), kAmf3);
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.value, Value(Int{42}));
  auto bad = DecodeBytes(dec, external("Foo", "EE"), kAmf3);
  EXPECT_EQ(bad.err.text(), "amf3 decode: unable to call external decoder for type Foo: boom");
  EXPECT_EQ(bad.value, Value("partial"));
  // Without a handler the body's length is unknown, so the decoder can only fail.
  EXPECT_EQ(DecodeBytes(dec, external("Bar", ""), kAmf3).err.text(),
            "amf3 decode: unable to decode external type Bar, no handler");
}

// 80 and FF have bit 7 set and so ask for another byte; 01 doesn't and ends the group, which
// leaves 02 for the next read.
TEST(ReadFlags, StopsAtTheFirstByteWithoutBit7) {
  auto in = Hex("80 FF 01 02");
  MemoryReader r(in);
  auto [flags, err] = readFlags(r);
  EXPECT_FALSE(err);
  EXPECT_EQ(flags, Hex("80 FF 01"));
  auto cut = Hex("80 80");
  MemoryReader r2(cut);
  auto [partial, err2] = readFlags(r2);
  EXPECT_EQ(err2.text(), "unable to read flags: EOF");
  // The flags read before the end come back with the error; the field errors in the table above
  // print such bytes.
  EXPECT_EQ(partial, Hex("80 80"));
}

}  // namespace
}  // namespace pacelens::amf
