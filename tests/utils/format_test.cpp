#include "utils/format.h"

#include <gtest/gtest.h>

namespace pacelens {
namespace {

TEST(Format, Verbs) {
  const std::vector<uint8_t> flags{0x1, 0xff, 0x10};
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {Format("a %s b", "x"), "a x b"},
      {Format("%d/%d", -5, uint32_t{4000000000u}), "-5/4000000000"},
      {Format("%v and %v", Error("boom"), 7), "boom and 7"},
      {Format("100%% %s", "done"), "100% done"},
      {Format("(%#v)", flags), "([]byte{0x1, 0xff, 0x10})"},
      {Format("%s %s", "one"), "one %!s(MISSING)"},
      {Format("x %s y"), "x %!s(MISSING) y"},
      // Wrapping: the inner text stands in place of the last %s.
      {Errorf("outer: %s", Errorf("middle: %s", Error("EOF"))).text(), "outer: middle: EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, NetworkTextIsNeverAFormat) {
  EXPECT_EQ(Format("%s", "50%d %s %"), "50%d %s %");
}

TEST(Error, EmptyIsSuccessAndEOFIsRecognisedByText) {
  EXPECT_FALSE(Error());
  EXPECT_TRUE(Error(""));
  EXPECT_TRUE(isEOF(ErrEOF()));
  EXPECT_TRUE(isEOF(Error("EOF")));
  EXPECT_FALSE(isEOF(ErrUnexpectedEOF()));
  EXPECT_FALSE(isEOF(Error()));
}

}  // namespace
}  // namespace pacelens
