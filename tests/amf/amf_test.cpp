/*
 * Drives the codec through its public calls: version choice, command messages read into named
 * fields, the schema tables behind them, and round trips of random values and extreme dates. Input
 * bytes come from body() or Hex, pass through a MemoryReader, and are judged by value, error text
 * and often reader position. The generated round trip keeps one Encoder and one Decoder over all
 * values of a version, so state carried between messages is exercised too. ValueMaker confines
 * itself to values that compare equal after decoding.
 */
#include "protocol/amf/amf.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/amf/amf_test_util.h"
#include "utils/log/log.h"

namespace pacelens::amf {
namespace {

using testing::Hex;
using testing::Obj;
using testing::ToHex;

// A version other than 0 or 3 must be refused before a byte is read or written, hence the one
// remaining input byte and the zero count.
TEST(Version, OnlyZeroAndThree) {
  Decoder dec;
  auto in = Hex("05");
  MemoryReader r(in);
  auto [v, err] = dec.Decode(r, 1);
  EXPECT_EQ(err.text(), "decode amf: unsupported version 1");
  EXPECT_TRUE(v.isNull());
  EXPECT_EQ(r.remaining(), 1u);
  Encoder enc;
  MemoryWriter w;
  auto [n, eerr] = enc.Encode(w, true, 1);
  EXPECT_EQ(eerr.text(), "encode amf: unsupported version 1");
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(enc.Encode(w, true, kAmf0).first, 2u);
  EXPECT_EQ(enc.Encode(w, true, kAmf3).first, 1u);
  // The buffer holds just the two good encodings: AMF0 needs a marker and a value byte, while in
  // AMF3 the marker 03 is itself the value true. Anything written by the refused call would stand
  // in front.
  EXPECT_EQ(ToHex(w.data()), "01 01 03");
}

// Encodes the values one after the other in AMF0, as a command body.
std::vector<uint8_t> body(std::initializer_list<Value> values) {
  Encoder enc;
  MemoryWriter w;
  // EXPECT rather than ASSERT, because a fatal assertion can't return from a function that has a
  // result.
  for (const auto& v : values) EXPECT_FALSE(enc.Encode(w, v, kAmf0).second);
  return std::move(w.data());
}

// Values are given to the schema's names by position. The first one that can't be read is still
// stored, with whatever value came beside its error, and reading stops there. For 'play' the name
// takes 7 bytes, the number 9 and null 1, so the end comes at 17: streamName is null and start is
// absent. A bare "EOF" counts as success; a wrapped one is reported.
TEST(DecodeAmf0Cmd, Table) {
  const Value status = Obj({{"level", "status"}, {"code", "NetStream.Play.Start"}});
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    Amf0Cmd want;
    std::string err;
    size_t consumed;
  } cases[] = {
      {"missing trailing parameters",
       body({"play", 1, nullptr}),
       {{"cmd", "play"}, {"transID", 1.0}, {"cmdObj", nullptr}, {"streamName", nullptr}},
       "",
       17},
      {"all parameters, nothing read after the last",
       body({"close", 0, nullptr, "extra"}),
       {{"cmd", "close"}, {"transID", 0.0}, {"cmdObj", nullptr}},
       "",
       18},
      {"unknown command: nothing read after the name",
       Hex("02 00 03 'foo' 04 04"),
       {{"cmd", "foo"}},
       "",
       6},
      {"onStatus",
       body({"onStatus", 0, nullptr, status}),
       {{"cmd", "onStatus"}, {"transID", 0.0}, {"cmdObj", nullptr}, {"infoObj", status}},
       "",
       0},
      {"empty body", {}, {}, "not a amf command", 0},
      {"a number first", body({1}), {}, "not a amf command", 9},
      {"a broken first value", Hex("03 00"), {}, "not a amf command", 2},
      {"a parameter that fails",
       Hex("02 00 07 'connect' 00 3F F0 00 00 00 00 00 00 04"),
       {{"cmd", "connect"}, {"transID", 1.0}, {"cmdObj", nullptr}},
       "decode amf0: unsupported type movieclip",
       20},
      {"an end inside a parameter is not a clean end",
       Hex("02 00 07 '_result' 00 3F F0 00 00 00 00 00 00 03 00 01 'a'"),
       {{"cmd", "_result"}, {"transID", 1.0}, {"cmdObj", Object()}},
       "decode amf0: unable to decode object value: EOF",
       23},
      // The boolean byte passes the source's end up bare, which reads as a clean end.
      {"an end inside a boolean",
       Hex("02 00 0C 'receiveAudio' 00 00 00 00 00 00 00 00 00 05 01"),
       {{"cmd", "receiveAudio"}, {"transID", 0.0}, {"cmdObj", nullptr}, {"bool", false}},
       "",
       26},
      {"a broken name string",
       Hex("02 00 05 'ab'"),
       {{"cmd", ""}},
       "decode amf0: unable to decode string value: decode read bytes failed: expected 5 got 2",
       5},
  };
  // The first value is decoded whole before its kind is judged, so a leading number uses up nine
  // bytes before it is rejected. A name cut short is still a string: cmd is stored as "" and the
  // string's own error is returned.
  for (const auto& c : cases) {
    Decoder dec;
    MemoryReader r(c.in);
    auto [cmd, err] = dec.DecodeAmf0Cmd(r);
    EXPECT_EQ(err.text(), c.err) << c.name;
    EXPECT_EQ(cmd, c.want) << c.name;
    // Zero switches the position check off, so the onStatus and empty body rows don't verify where
    // reading stopped.
    if (c.consumed) {
      EXPECT_EQ(r.position(), c.consumed) << c.name;
    }
  }
}

// The first message sends 'abc' inline behind the AMF0 switch marker 11; its header 07 is length 3
// shifted left with the low bit set. The second sends header 00, a reference to string 0, which
// resolves because the decoder keeps its string table although the reader is new.
TEST(DecodeAmf0Cmd, Amf3TablesSpanTheMessagesOfADecoder) {
  Decoder dec;
  auto first = Hex("02 00 08 'onStatus' 00 00 00 00 00 00 00 00 00 05 11 06 07 'abc'");
  auto second = Hex("02 00 08 'onStatus' 00 00 00 00 00 00 00 00 00 05 11 06 00");
  for (const auto& msg : {first, second}) {
    MemoryReader r(msg);
    auto [cmd, err] = dec.DecodeAmf0Cmd(r);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(cmd.at("infoObj"), Value("abc"));
  }
}

// The order inside a list is the order of the values on the wire, so swapping two names would put
// values under the wrong keys. The sizes make an added or dropped command show up here.
TEST(Schema, Tables) {
  const auto& cmds = CommandSchema();
  EXPECT_EQ(cmds.size(), 22u);
  EXPECT_EQ(cmds.at("_result"),
            (std::vector<std::string>{"transID", "cmdObj", "infoObj", "streamId"}));
  EXPECT_EQ(cmds.at("play"), (std::vector<std::string>{"transID", "cmdObj", "streamName", "start",
                                                       "duration", "reset"}));
  EXPECT_EQ(cmds.at("pause"), (std::vector<std::string>{"transID", "cmdObj", "pause", "ms"}));
  EXPECT_EQ(cmds.at("close"), (std::vector<std::string>{"transID", "cmdObj"}));
  const auto& data = DataSchema();
  EXPECT_EQ(data.size(), 4u);
  EXPECT_EQ(data.at("|RtmpSampleAccess"), (std::vector<std::string>{"bool1", "bool2"}));
  EXPECT_EQ(data.at("@setDataFrame"), (std::vector<std::string>{"method", "dataObj"}));
}

// 0D is 13, the number of characters in the name.
TEST(SetDataFrame, IsTheAmf0String) {
  EXPECT_EQ(ToHex(SetDataFrame()), ToHex(Hex("02 00 0D '@setDataFrame'")));
}

// The error text contains percent signs on purpose: it has to reach the log as data, because as a
// format string it would ask for arguments that nobody passed.
TEST(SetDataFrame, EncodingFailureIsLoggedAsText) {
  std::vector<std::string> lines;
  log::setWriter([&](std::string_view line) { lines.emplace_back(line); });
  testing::FailingSink sink(1, Error("100% %d %s broken"));
  detail::encodeSetDataFrame(sink);
  // The lambda refers to the local vector, so it is replaced before the assertions, one of which
  // may leave the test early.
  log::setWriter(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[E] 100% %d %s broken"), std::string::npos) << lines[0];
}

// Random values of the kinds each version gives back as they were written.
class ValueMaker {
 public:
  ValueMaker(Version ver, uint32_t seed) : ver_(ver), rng_(seed) {}

  Value make(int depth) {
    int kinds = depth > 0 ? 8 : 5;
    switch (pick(kinds + (ver_ == kAmf3 ? 2 : 0))) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 1;
      case 2:
        return std::uniform_real_distribution<double>(-1e12, 1e12)(rng_);
      case 3:
        return text();
      case 4:
        // About one string in fifty has 65,536 to 65,538 characters, more than the two-byte length
        // of an AMF0 short string can express, so the long form gets used as well.
        return pick(50) == 0 ? std::string(65536 + pick(3), 'L') : text();
      case 5:
      case 6: {
        Array a;
        for (int i = pick(5); i > 0; --i) a.push_back(make(depth - 1));
        return a;
      }
      case 7: {
        // Keys unique, non-empty, and for AMF3 in the sorted order it writes them.
        std::map<std::string, Value> entries;
        // An empty key would read as the end of the object. emplace drops a repeated key, so the
        // object may end up with fewer entries than were picked.
        for (int i = pick(5); i > 0; --i) entries.emplace(text(1), make(depth - 1));
        Object o;
        if (ver_ == kAmf3) {
          for (auto& [k, v] : entries) o.Set(k, v);
        } else {
          // AMF0 gets its keys in descending order, so an unsorted object is covered too.
          for (auto it = entries.rbegin(); it != entries.rend(); ++it) o.Set(it->first, it->second);
        }
        return o;
      }
      case 8:
        // Integers are left to AMF3, since AMF0 gives them back as doubles, which are a different
        // kind of Value.
        return static_cast<int32_t>(pick(kAmf3IntegerMax + 1));
      default:
        // Whole seconds, because AMF3 dates are cut to seconds on decoding. The range is -2^30 to
        // 2^30 - 1, about 34 years either side of the epoch. The cast to a signed type comes
        // before the subtraction, which would otherwise wrap around.
        return TimePoint(std::chrono::seconds(static_cast<int64_t>(pick(1u << 31)) - (1 << 30)));
    }
  }

 private:
  // The distribution includes its upper bound, hence n - 1; n must be at least 1.
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  // Characters take all 256 byte values, including zero and sequences that aren't valid UTF-8, so
  // strings have to travel as raw bytes.
  std::string text(size_t min = 0) {
    std::string s(min + pick(12), ' ');
    for (char& c : s) c = static_cast<char>(pick(256));
    return s;
  }

  Version ver_;
  std::mt19937 rng_;
};

TEST(RoundTrip, GeneratedValues) {
  for (Version ver : {kAmf0, kAmf3}) {
    // A fixed seed repeats the same values on the same standard library; the distributions'
    // results may differ on another one.
    ValueMaker maker(ver, 20240601 + ver);
    Encoder enc;
    Decoder dec;  // one decoder across values, as a session keeps it
    for (int i = 0; i < 400; ++i) {
      Value v = maker.make(4);
      MemoryWriter w;
      auto [n, err] = enc.Encode(w, v, ver);
      ASSERT_FALSE(err) << err.text();
      ASSERT_EQ(n, w.data().size());
      MemoryReader r(w.data());
      auto [back, derr] = dec.Decode(r, ver);
      ASSERT_FALSE(derr) << derr.text();
      EXPECT_EQ(r.remaining(), 0u);
      ASSERT_EQ(back, v) << "version " << int(ver) << " value " << i;
      MemoryWriter again;
      enc.Encode(again, back, ver);
      // Encoding the decoded value again must give identical bytes, which also catches a
      // difference that Value's comparison might not see.
      ASSERT_EQ(again.data(), w.data());
    }
  }
}

// Decode, encode, decode, encode: the value read back is the one written, and both
// encodings are the same bytes.
TEST(RoundTrip, DatesFarFromTheEpoch) {
  // From 2^62 ms on, neighbouring doubles lie 1,024 ms apart, so some whole seconds have no double
  // of their own. Those used here came from a double and therefore have one: the infinities
  // saturate at 9,223,372,036,854,774 s, which is also where 2^63 - 1,024 ms ends up after
  // truncation.
  const char* cases[] = {
      // A fuzzing find: -72,064,838,948,697 s was written as a double that read back
      // one second later, toward zero.
      "08 41 C3 70 00 69 6D 65 53 74", "08 01 43 70 00 00 00 00 00 44",
      "08 01 43 D0 00 00 00 00 00 01", "08 01 43 DF FF FF FF FF FF FF",
      "08 01 7F F0 00 00 00 00 00 00", "08 01 FF F0 00 00 00 00 00 00",
  };
  Encoder enc;
  for (const char* hex : cases) {
    Decoder dec;
    const std::vector<uint8_t> in = Hex(hex);
    MemoryReader r1(in);
    auto [v1, err1] = dec.Decode(r1, kAmf3);
    ASSERT_FALSE(err1) << hex << ": " << err1.text();
    MemoryWriter w1;
    ASSERT_FALSE(enc.Encode(w1, v1, kAmf3).second) << hex;
    MemoryReader r2(w1.data());
    auto [v2, err2] = dec.Decode(r2, kAmf3);
    ASSERT_FALSE(err2) << hex << ": " << err2.text();
    EXPECT_EQ(v2, v1) << hex;
    MemoryWriter w2;
    ASSERT_FALSE(enc.Encode(w2, v2, kAmf3).second) << hex;
    // The two encodings are compared with each other and not with the input, since the first
    // decoding drops the part below a second and pulls infinities into range.
    EXPECT_EQ(ToHex(w2.data()), ToHex(w1.data())) << hex;
  }
}

}  // namespace
}  // namespace pacelens::amf
