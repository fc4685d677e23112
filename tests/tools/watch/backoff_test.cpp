#include "tools/pacelens/watch/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace pacelens::watch {
namespace {

using std::chrono::milliseconds;

TEST(Backoff, DoublesFromOneSecondToThirtyWithTheSpreadOfTheRandomSource) {
  struct Case {
    const char* name;
    double random;
    std::vector<int64_t> waits;  // ms, one per failure in a row
  } cases[] = {
      {"middle", 0.5, {1000, 2000, 4000, 8000, 16000, 30000, 30000}},
      {"low end", 0.0, {800, 1600, 3200, 6400, 12800, 24000, 24000}},
      // The spread never passes the ceiling.
      {"high end", 0.999999, {1200, 2400, 4800, 9600, 19200, 30000, 30000}},
  };
  for (const Case& c : cases) {
    Backoff b(BackoffSettings{}, [r = c.random] { return r; });
    for (size_t i = 0; i < c.waits.size(); ++i) {
      EXPECT_EQ(b.next().count(), c.waits[i]) << c.name << ", failure " << i + 1;
    }
  }
}

TEST(Backoff, APlayThatStayedUpStartsTheSeriesAgain) {
  Backoff b(BackoffSettings{}, [] { return 0.5; });
  for (int i = 0; i < 4; ++i) b.next(milliseconds(5000));  // up briefly: no reset
  EXPECT_EQ(b.next(milliseconds(29999)).count(), 16000);
  EXPECT_EQ(b.next(milliseconds(30000)).count(), 1000);
  EXPECT_EQ(b.next().count(), 2000);
}

TEST(Backoff, RandomNumbersOutsideTheRangeAreClamped) {
  for (double r : {-5.0, 7.0}) {
    Backoff b(BackoffSettings{}, [r] { return r; });
    const int64_t wait = b.next().count();
    EXPECT_GE(wait, 800) << r;
    EXPECT_LE(wait, 1200) << r;
  }
}

TEST(Backoff, TheDefaultRandomSourceStaysInItsRange) {
  auto random = DefaultRandom();
  for (int i = 0; i < 1000; ++i) {
    const double r = random();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
  }
}

}  // namespace
}  // namespace pacelens::watch
