/*
 * Checks how codec ids are read from a metadata object, where they may be stored as a number or as
 * a four-character string. Both forms must lead to the same 32-bit value, and anything else must
 * give no value.
 */
#include "protocol/amf/metadata.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pacelens::amf {
namespace {

// A number counts if it is whole and lies between 0 and 2^32 - 1. A string needs exactly four
// characters, packed first character highest: 'h' 68, 'v' 76, 'c' 63, '1' 31 give 0x68766331.
TEST(MetadataCodecId, NumbersAndFourCCs) {
  struct Case {
    Value value;
    std::optional<uint32_t> want;
  } cases[] = {
      {7.0, 7u},                                  // legacy AVC
      {10.0, 10u},                                // legacy AAC
      {1635135537.0, 0x61763031u},                // "av01" as a number
      {1332770163.0, 0x4F707573u},                // "Opus" as a number
      {Value(std::string("hvc1")), 0x68766331u},  // "hvc1" as a string
      {int32_t{12}, 12u},                         // an AMF3 integer
      {4294967295.0, 0xFFFFFFFFu},
      {4294967296.0, std::nullopt},
      {-1.0, std::nullopt},
      {7.5, std::nullopt},
      {Value(std::string("avc")), std::nullopt},
      {Value(true), std::nullopt},
      {Value(nullptr), std::nullopt},
  };
  for (const Case& c : cases) {
    Object meta;
    meta.Set("videocodecid", c.value);
    EXPECT_EQ(MetadataCodecId(meta, "videocodecid"), c.want) << c.value.typeName();
  }
  EXPECT_EQ(MetadataCodecId(Object(), "videocodecid"), std::nullopt);
}

TEST(MetadataCodecId, BothCodecsOfOneObject) {
  Object meta;
  meta.Set("videocodecid", 1635135537.0);
  meta.Set("audiocodecid", 10.0);
  MetadataCodecs codecs = ReadMetadataCodecs(meta);
  EXPECT_EQ(codecs.video, 0x61763031u);
  EXPECT_EQ(codecs.audio, 10u);
}

}  // namespace
}  // namespace pacelens::amf
