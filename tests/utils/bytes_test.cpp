/*
 * Checks the big- and little-endian byte helpers against hand-written bytes, so a reader and
 * writer that share the same mistake cannot agree their way to a pass.
 */
#include "utils/bytes.h"

#include <gtest/gtest.h>

#include <array>

namespace pacelens {
namespace {

TEST(BigEndian, ReadsAndWritesEachWidth) {
  // The first byte has its top bit set, so a byte sign-extended while being shifted into a wider
  // result would show.
  const std::array<uint8_t, 8> b = {0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xF8};
  EXPECT_EQ(be::Uint16(b.data()), 0x8102u);
  EXPECT_EQ(be::Uint24(b.data()), 0x810203u);
  EXPECT_EQ(be::Uint32(b.data()), 0x81020304u);
  EXPECT_EQ(be::Uint64(b.data()), 0x81020304050607F8u);

  std::array<uint8_t, 8> out{};
  be::PutUint16(out.data(), 0x8102);
  EXPECT_EQ(be::Uint16(out.data()), 0x8102u);
  be::PutUint24(out.data(), 0xAB810203);  // only the low 24 bits
  // Looks at the raw byte: 0x81 here means the 0xAB was dropped rather than stored first.
  EXPECT_EQ(out[0], 0x81);
  EXPECT_EQ(be::Uint24(out.data()), 0x810203u);
  be::PutUint32(out.data(), 0x81020304);
  EXPECT_EQ(be::Uint32(out.data()), 0x81020304u);
  be::PutUint64(out.data(), 0x81020304050607F8u);
  EXPECT_EQ(out, b);

  // Each byte equals its 1-based position, 2 + 3 + 4 + 8 = 17 in all, so a lost or swapped byte
  // shows where it happened.
  std::vector<uint8_t> v;
  be::AppendUint16(v, 0x0102);
  be::AppendUint24(v, 0x030405);
  be::AppendUint32(v, 0x06070809);
  be::AppendUint64(v, 0x0A0B0C0D0E0F1011u);
  EXPECT_EQ(v, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
}

// Bit 23 is the sign: 0xFFFFB0 is 16777136, less 2^24 gives -80.
TEST(BigEndian, SignedTwentyFourBits) {
  struct Case {
    std::array<uint8_t, 3> in;
    int32_t want;
  } cases[] = {
      {{0x00, 0x00, 0x00}, 0},        {{0x00, 0x00, 0x50}, 80}, {{0x7F, 0xFF, 0xFF}, 8388607},
      {{0x80, 0x00, 0x00}, -8388608}, {{0xFF, 0xFF, 0xFF}, -1}, {{0xFF, 0xFF, 0xB0}, -80},
  };
  for (const Case& c : cases) EXPECT_EQ(be::Int24(c.in.data()), c.want);
}

TEST(LittleEndian, ReadsAndWrites) {
  const std::array<uint8_t, 4> b = {0x01, 0x02, 0x03, 0x84};
  EXPECT_EQ(le::Uint16(b.data()), 0x0201u);
  EXPECT_EQ(le::Uint32(b.data()), 0x84030201u);
  std::array<uint8_t, 4> out{};
  le::PutUint32(out.data(), 0x84030201);
  EXPECT_EQ(out, b);
  le::PutUint16(out.data(), 0xBBAA);
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_EQ(out[1], 0xBB);
}

}  // namespace
}  // namespace pacelens
