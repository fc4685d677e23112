#include "utils/utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace pacelens {
namespace {

TEST(ByteSize, Table) {
  struct Case {
    uint64_t n;
    const char* want;
  } cases[] = {
      {0, "0B"},
      {1, "1B"},
      {1023, "1023B"},
      {1024, "1K"},
      {1536, "1.5K"},
      {(1u << 20) - 52, "1023.9K"},
      {(1u << 20) - 1, "1024K"},  // unit chosen before rounding
      {1u << 20, "1M"},
      {125 * 1024, "125K"},
      {uint64_t{1} << 30, "1G"},
      {uint64_t{3} << 40, "3T"},
      {uint64_t{5} << 50, "5P"},
      {uint64_t{1} << 60, "1E"},
      {~uint64_t{0}, "16E"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteSize(c.n), c.want) << c.n;
}

TEST(ToLowerAscii, OnlyAsciiLettersChange) {
  EXPECT_EQ(ToLowerAscii("RTMP://Host:1935/Live"), "rtmp://host:1935/live");
  EXPECT_EQ(ToLowerAscii("1.5K"), "1.5k");
  // Bytes of other scripts and the letters next to A-Z in ASCII stay as they are.
  EXPECT_EQ(ToLowerAscii("\xC3\x84@[`{Z"), "\xC3\x84@[`{z");
  EXPECT_EQ(ToLowerAscii(std::string_view("A\0B", 3)), std::string("a\0b", 3));
}

TEST(MD5, KnownDigests) {
  EXPECT_EQ(MD5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5("The quick brown fox jumps over the lazy dog"),
            "9e107d9d372bb6826bd81d3542a419d6");
}

TEST(RandStringBytesMaskImpr, LengthAndAlphabet) {
  EXPECT_EQ(RandStringBytesMaskImpr(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = RandStringBytesMaskImpr(32);
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Int63, NonNegativeFromManyThreads) {
  std::atomic<bool> negative{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        if (Int63() < 0) negative = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(negative);
}

// Waits (bounded) until pred holds.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 400 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return pred();
}

class TimerStop : public ::testing::TestWithParam<bool> {};

TEST_P(TimerStop, StopsBySendOrClose) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  Timer timer = StartTimer(std::chrono::milliseconds(5), [calls] { ++*calls; });
  ASSERT_TRUE(eventually([&] { return *calls >= 3; }));
  if (GetParam()) {
    timer.Send(1);
  } else {
    timer.Close();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int after = *calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(*calls, after);  // at most one more call may have slipped in before `after`
}
INSTANTIATE_TEST_SUITE_P(Both, TimerStop, ::testing::Values(true, false));

TEST(Timer, SlowCallbackNeverOverlapsAndDropsExtraTicks) {
  struct Shared {
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> calls{0};
  };
  auto s = std::make_shared<Shared>();
  Timer timer = StartTimer(std::chrono::milliseconds(2), [s] {
    if (s->running.fetch_add(1) != 0) s->overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // ten periods
    s->running.fetch_sub(1);
    s->calls++;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  timer.Close();
  EXPECT_FALSE(s->overlapped);
  // Ten ticks fall in each call, but only one waits: about one call per 20 ms.
  EXPECT_LE(s->calls.load(), 7);
  ASSERT_TRUE(eventually([&] { return s->running == 0; }));
}

TEST(Timer, FirstTickComesOnePeriodAfterStart) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  Timer timer = StartTimer(std::chrono::seconds(10), [calls] { ++*calls; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(*calls, 0);
  timer.Close();
}

}  // namespace
}  // namespace pacelens
