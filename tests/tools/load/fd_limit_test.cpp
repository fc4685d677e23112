#include "tools/pacelens/load/fd_limit.h"

#include <gtest/gtest.h>

namespace pacelens::load {
namespace {

TEST(FdLimit, RaisedToTheNeedWithinTheHardLimit) {
  EXPECT_EQ(DescriptorsFor(1000), 2064u);
  const struct {
    uint64_t need, soft, hard, want;
  } cases[] = {
      {2064, 1024, 524288, 2064},    // raised to the need
      {2064, 65536, 524288, 65536},  // already enough: left alone
      {2064, 1024, 2064, 2064},      // the hard limit is just enough
      {2064, 1024, 2000, 0},         // refused
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SoftLimitFor(c.need, c.soft, c.hard), c.want) << c.need << " " << c.hard;
  }
}

}  // namespace
}  // namespace pacelens::load
