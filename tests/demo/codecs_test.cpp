#include "tools/pacelens-source/codecs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pacelens::source {
namespace {

using Bytes = std::vector<uint8_t>;

uint32_t be(const Bytes& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | b.at(at + i);
  return v;
}

// The record's fixed part, then three arrays of one NAL unit each: VPS, SPS, PPS, each
// with a two-byte HEVC NAL header of its type.
TEST(Codecs, HevcConfigHoldsVpsSpsPps) {
  const Bytes c = HevcConfig();
  EXPECT_EQ(c[0], 1);          // configurationVersion
  EXPECT_EQ(c[1], 0x01);       // Main profile
  EXPECT_EQ(c[12], 90);        // level 3
  EXPECT_EQ(c[21] & 0x03, 3);  // 4-byte NAL unit lengths
  ASSERT_EQ(c[22], 3);         // numOfArrays
  size_t at = 23;
  for (uint8_t type : {32, 33, 34}) {
    EXPECT_EQ(c.at(at), 0x80 | type);
    EXPECT_EQ(be(c, at + 1, 2), 1u);
    const size_t n = be(c, at + 3, 2);
    EXPECT_EQ(c.at(at + 5) >> 1, type);
    EXPECT_EQ(c.at(at + 6), 0x01);
    at += 5 + n;
  }
  EXPECT_EQ(at, c.size());
}

TEST(Codecs, HevcPicturesAreLengthPrefixedNalUnitsOfTheirType) {
  struct Case {
    bool key, reference;
    uint8_t type;
  } cases[] = {{true, true, 19}, {false, true, 1}, {false, false, 0}};
  for (const Case& c : cases) {
    const Bytes p = HevcPicture(c.key, c.reference, 4, 3000);
    const size_t first = be(p, 0, 4);
    EXPECT_EQ(p.at(4) >> 1, c.type);
    EXPECT_EQ(p.at(4 + first + 4) >> 1, 38);  // filler data after the slice
    EXPECT_EQ(4 + first + 4 + be(p, 4 + first, 4), p.size());
    EXPECT_NEAR(double(p.size()), 3000, 16);
  }
}

TEST(Codecs, Av1ConfigAndTemporalUnits) {
  const Bytes c = Av1Config();
  EXPECT_EQ(c[0], 0x81);  // marker and version 1
  EXPECT_EQ(c[1], 0x01);  // Main profile, level 2.1
  EXPECT_EQ(c[4], 0x0A);  // OBU_SEQUENCE_HEADER with a size field
  EXPECT_EQ(5u + 1 + c[5], c.size());
  const Bytes seq(c.begin() + 4, c.end());

  const Bytes key = Av1TemporalUnit(true, 2000);
  EXPECT_EQ(Bytes(key.begin(), key.begin() + 2), (Bytes{0x12, 0x00}));  // temporal delimiter
  EXPECT_EQ(Bytes(key.begin() + 2, key.begin() + 2 + long(seq.size())), seq);
  EXPECT_EQ(key.at(2 + seq.size()), 0x32);  // OBU_FRAME
  EXPECT_NEAR(double(key.size()), 2000, 4);
  const Bytes inter = Av1TemporalUnit(false, 500);
  EXPECT_EQ(inter.at(2), 0x32);
  EXPECT_NEAR(double(inter.size()), 500, 4);
}

TEST(Codecs, OpusHeadAndPackets) {
  const Bytes h = OpusHead();
  ASSERT_EQ(h.size(), 19u);
  EXPECT_EQ(std::string(h.begin(), h.begin() + 8), "OpusHead");
  EXPECT_EQ(h[9], 2);  // channels
  const Bytes p = OpusPacket(3);
  EXPECT_EQ(p[0], 0xFF);           // CELT fullband 20 ms, stereo, code 3
  EXPECT_EQ(p[1], 0x41);           // one frame, padded
  EXPECT_EQ(p.size(), 5u + p[2]);  // padding length
}

TEST(Codecs, Names) {
  VideoCodec v;
  AudioCodec a;
  EXPECT_TRUE(ParseVideoCodec("av1", v));
  EXPECT_EQ(v, VideoCodec::kAv1);
  EXPECT_TRUE(ParseVideoCodec("hevc", v));
  EXPECT_EQ(v, VideoCodec::kHevc);
  EXPECT_FALSE(ParseVideoCodec("h265", v));
  EXPECT_TRUE(ParseAudioCodec("opus", a));
  EXPECT_EQ(a, AudioCodec::kOpus);
  EXPECT_FALSE(ParseAudioCodec("mp3", a));
}

}  // namespace
}  // namespace pacelens::source
