#include "protocol/flv/probe_mark.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "utils/bytes.h"

namespace pacelens::flv {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes lengthPrefixed(const Bytes& nal) {
  Bytes out;
  be::AppendUint32(out, uint32_t(nal.size()));
  return cat({out, nal});
}
Bytes uuid() { return Bytes(kProbeMarkUuid.begin(), kProbeMarkUuid.end()); }

// A picture unit of each codec: an AVC IDR slice, an HEVC IDR_W_RADL slice.
Bytes picture(ProbeCodec codec) {
  return codec == ProbeCodec::kAvc ? Bytes{0x65, 0x88, 0x84, 0x00} : Bytes{0x26, 0x01, 0xaf, 0x00};
}
Bytes seiHeader(ProbeCodec codec) {
  return codec == ProbeCodec::kAvc ? Bytes{0x06} : Bytes{0x4e, 0x01};
}

// No 00 00 followed by a byte <= 3 anywhere in the unit: a start code or an escape the
// reader would drop could not appear.
bool escaped(const Bytes& nal) {
  for (size_t i = 2; i < nal.size(); ++i) {
    if (nal[i - 2] == 0 && nal[i - 1] == 0 && nal[i] <= 3) {
      if (nal[i] != 3) return false;
      // An 03 that was inserted: skip it, the count starts again.
      i += 2;
    }
  }
  return nal.back() != 0;
}

struct RoundTrip {
  ProbeMark mark;
  std::string why;
};

const RoundTrip kRoundTrips[] = {
    {{1765873232123456, 0}, "an ordinary send time, the first frame"},
    {{0, 0}, "all zero: the most escapes, no stuffing"},
    {{0x0000000100000002, 0x0000000300000000}, "zero runs before 01, 02, 03 and at the end"},
    {{~uint64_t(0), ~uint64_t(0)}, "no zero byte: all stuffing"},
    {{0x0300000000000003, 0x0000000000000100}, "03 after zeros and a run across the fields"},
};

TEST(ProbeMark, RoundTripsInEveryCodecWithAFixedSize) {
  for (ProbeCodec codec : {ProbeCodec::kAvc, ProbeCodec::kHevc}) {
    for (const RoundTrip& c : kRoundTrips) {
      SCOPED_TRACE(c.why);
      const Bytes nal = WriteProbeMark(codec, c.mark);
      ASSERT_EQ(nal.size(), codec == ProbeCodec::kAvc ? 43u : 44u);
      EXPECT_TRUE(escaped(nal));
      EXPECT_EQ(Bytes(nal.begin(), nal.begin() + seiHeader(codec).size()), seiHeader(codec));
      EXPECT_EQ(nal.back(), 0x80);
      const Bytes units = cat({lengthPrefixed(nal), lengthPrefixed(picture(codec))});
      EXPECT_EQ(FindProbeMark(codec, units), c.mark);
    }
  }
}

TEST(ProbeMark, EscapesAllZeroDataAsTheStandardSays) {
  // 16 zero bytes: an 03 before every second one from the third on, 23 bytes in all,
  // so no stuffing and a payload size of exactly 32.
  Bytes data;
  for (int i = 0; i < 8; ++i) data.insert(data.end(), {0, 0, 3});
  data.resize(23);
  EXPECT_EQ(WriteProbeMark(ProbeCodec::kAvc, {0, 0}),
            cat({{0x06, 0x05, 0x20}, uuid(), data, {0x80}}));
  // One zero pair before a 01: one escape, six bytes of stuffing.
  Bytes one = {0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0x00, 0x03, 0x01, 0x11, 0x22, 0x33,
               0x44, 0x55, 0x66, 0x77, 0x88, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(WriteProbeMark(ProbeCodec::kHevc, {0x1122334455000001, 0x1122334455667788}),
            cat({{0x4e, 0x01, 0x05, 0x26}, uuid(), one, {0x80}}));
}

TEST(ProbeMark, FoundAmongOtherSeiAndOnlyBeforeThePicture) {
  const ProbeMark mark{1765873232000000, 42};
  // An encoder's own user data (another UUID, 300 bytes: size 255 + 45) and a
  // recovery point message (type 6) in one SEI unit, in front of ours.
  Bytes other = {0x06, 0x05, 0xff, 0x2d};
  other.insert(other.end(), 16, 0x77);
  other.insert(other.end(), 300 - 16, 0x41);
  other.insert(other.end(), {0x06, 0x01, 0xc4, 0x80});
  const Bytes aud = {0x09, 0xf0};
  const Bytes ours = WriteProbeMark(ProbeCodec::kAvc, mark);
  const Bytes pic = picture(ProbeCodec::kAvc);

  struct Case {
    Bytes units;
    std::optional<ProbeMark> want;
    std::string why;
  } cases[] = {
      {cat({lengthPrefixed(aud), lengthPrefixed(other), lengthPrefixed(ours), lengthPrefixed(pic)}),
       mark, "after an access unit delimiter and a foreign SEI"},
      {cat({lengthPrefixed(pic), lengthPrefixed(ours)}), std::nullopt, "after the picture"},
      {cat({lengthPrefixed(other), lengthPrefixed(pic)}), std::nullopt, "foreign SEI only"},
      {cat({lengthPrefixed(pic)}), std::nullopt, "no SEI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(FindProbeMark(ProbeCodec::kAvc, c.units), c.want);
  }
  // Another UUID in a mark of our size is not ours.
  Bytes foreign = ours;
  foreign[3] ^= 1;
  EXPECT_EQ(FindProbeMark(ProbeCodec::kAvc, lengthPrefixed(foreign)), std::nullopt);
}

TEST(ProbeMark, MalformedUnitsGiveNothing) {
  const Bytes mark = WriteProbeMark(ProbeCodec::kAvc, {7, 8});
  struct Case {
    Bytes units;
    std::string why;
  } cases[] = {
      {{}, "empty"},
      {{0x00, 0x00, 0x00}, "a cut length"},
      {cat({{0x00, 0x00, 0x00, 0x2c}, mark}), "a length one past the end"},
      {cat({{0xff, 0xff, 0xff, 0xff}, mark}), "a length of 4 GiB"},
      {lengthPrefixed({0x06}), "an SEI unit with no message"},
      {lengthPrefixed({0x06, 0x05}), "a payload type with no size"},
      {lengthPrefixed({0x06, 0xff, 0xff}), "a payload type that runs off"},
      {lengthPrefixed({0x06, 0x05, 0xff, 0xff, 0xff, 0x10}), "a size beyond the unit"},
      {lengthPrefixed(cat({{0x06, 0x05, 0x20}, uuid(), {0x00, 0x00, 0x03}})),
       "an escape at the end of the unit"},
      {lengthPrefixed(cat({{0x06, 0x05, 0x10}, uuid(), Bytes(16, 1), {0x80}})),
       "our UUID in a payload too short for the data"},
      {lengthPrefixed({0x4e}), "an HEVC header cut short (read as AVC: type 14)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Storage of exactly the input's size: a read past it is a sanitizer report.
    const Bytes exact = c.units;
    EXPECT_EQ(FindProbeMark(ProbeCodec::kAvc, exact), std::nullopt);
    EXPECT_EQ(FindProbeMark(ProbeCodec::kHevc, exact), std::nullopt);
  }
}

TEST(ProbeMark, NeverReadsPastTheUnitsLength) {
  // The mark's unit declared shorter than it is, followed by the rest of its bytes: a
  // reader that went past the declared length would find the mark whole. Every cut that
  // ends before the send time and counter have been read must give nothing.
  for (ProbeCodec codec : {ProbeCodec::kAvc, ProbeCodec::kHevc}) {
    const Bytes mark = WriteProbeMark(codec, {0, 0});  // no stuffing: data to the end
    for (size_t cut = 0; cut + 1 < mark.size(); ++cut) {
      SCOPED_TRACE(cut);
      const Bytes head(mark.begin(), mark.begin() + cut);
      const Bytes units =
          cat({lengthPrefixed(head), Bytes(mark.begin() + cut, mark.end()), picture(codec)});
      EXPECT_EQ(FindProbeMark(codec, units), std::nullopt);
    }
  }
}

// Tag bodies as the generator sends them: legacy AVC and Enhanced HEVC CodedFrames.
Bytes avcTag(const Bytes& units) { return cat({{0x27, 0x01, 0x00, 0x00, 0x00}, units}); }
Bytes hevcTag(const Bytes& units) {
  return cat({{0x91, 'h', 'v', 'c', '1', 0x00, 0x00, 0x28}, units});
}

TEST(ProbeMark, StampedInPlaceInATagBody) {
  struct Case {
    ProbeCodec codec;
    Bytes (*tag)(const Bytes&);
  } cases[] = {{ProbeCodec::kAvc, avcTag}, {ProbeCodec::kHevc, hevcTag}};
  for (const Case& c : cases) {
    const Bytes placeholder = WriteProbeMark(c.codec, {});
    Bytes body = c.tag(cat({lengthPrefixed(placeholder), lengthPrefixed(picture(c.codec))}));
    const size_t size = body.size();
    // From no escape to the most and back: the size never changes.
    for (const ProbeMark m :
         {ProbeMark{1765873232123456, 1}, ProbeMark{0, 0}, ProbeMark{~uint64_t(0), 0x100000000}}) {
      ASSERT_TRUE(StampProbeMark(body, m.sendUs, m.seq));
      ASSERT_EQ(body.size(), size);
      EXPECT_EQ(FindProbeMark(ParseMediaTag(kTagVideo, body)), m);
    }
    // A body whose first unit is not a mark is left alone.
    Bytes plain = c.tag(lengthPrefixed(picture(c.codec)));
    const Bytes before = plain;
    EXPECT_FALSE(StampProbeMark(plain, 1, 2));
    EXPECT_EQ(plain, before);
  }
  // Audio and sequence headers carry no mark.
  EXPECT_EQ(FindProbeMark(ParseMediaTag(kTagAudio, Bytes{0xaf, 0x01, 0x21})), std::nullopt);
  Bytes header = avcTag(lengthPrefixed(WriteProbeMark(ProbeCodec::kAvc, {1, 2})));
  header[1] = 0x00;  // AVC sequence header
  EXPECT_EQ(FindProbeMark(ParseMediaTag(kTagVideo, header)), std::nullopt);
}

}  // namespace
}  // namespace pacelens::flv
