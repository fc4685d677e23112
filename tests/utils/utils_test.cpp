#include "utils/utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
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
  EXPECT_EQ(MD5("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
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

// The timer tests move a ManualClock by hand: they check which calls happen, never how
// fast a thread wakes up.
using std::chrono::milliseconds;

class TimerStop : public ::testing::TestWithParam<bool> {};

TEST_P(TimerStop, StopsBySendOrClose) {
  ManualClock clock;
  std::atomic<int> calls{0};
  Timer timer = StartTimer(
      milliseconds(5), [&calls] { ++calls; }, clock);
  for (int i = 1; i <= 3; i++) {
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(milliseconds(5));
    ASSERT_TRUE(clock.AwaitWaiters(1));
    EXPECT_EQ(calls, i);
  }
  if (GetParam()) {
    timer.Send(1);
  } else {
    timer.Close();
  }
  ASSERT_TRUE(clock.AwaitWaiters(0));  // the thread has seen the stop and ended
  clock.Advance(milliseconds(50));
  EXPECT_EQ(calls, 3);
}
INSTANTIATE_TEST_SUITE_P(Both, TimerStop, ::testing::Values(true, false));

TEST(Timer, SlowCallbackNeverOverlapsAndDropsExtraTicks) {
  ManualClock clock;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> calls{0};
  Timer timer = StartTimer(
      milliseconds(2),
      [&] {
        if (running.fetch_add(1) != 0) overlapped = true;
        // The first call takes ten periods.
        if (calls == 0) clock.Advance(milliseconds(20));
        running.fetch_sub(1);
        calls++;
      },
      clock);
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(milliseconds(2));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // Ten ticks fell in the slow call: one waited and ran right after it, nine were dropped.
  EXPECT_EQ(calls, 2);
  // The schedule keeps its phase: the next tick is at 24 ms, 2 ms from now.
  clock.Advance(milliseconds(1));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(calls, 2);
  clock.Advance(milliseconds(1));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(overlapped);
}

TEST(Timer, FirstTickComesOnePeriodAfterStart) {
  ManualClock clock;
  std::atomic<int> calls{0};
  Timer timer = StartTimer(
      std::chrono::seconds(10), [&calls] { ++calls; }, clock);
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(std::chrono::seconds(10) - std::chrono::nanoseconds(1));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(calls, 0);
  clock.Advance(std::chrono::nanoseconds(1));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(calls, 1);
}

// The handle owns its thread: once it is gone, the callback has returned and never runs
// again, so the callback may use what the owner frees right after. The counter is a
// plain int on purpose: a callback still running would be a data race (and a use after
// free) that the sanitizers report.
TEST(Timer, DestroyingTheHandleWaitsForTheCallback) {
  ManualClock clock;
  auto counter = std::make_unique<int>(0);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  {
    Timer timer = StartTimer(
        milliseconds(1),
        [&, released] {
          if (*counter == 0) entered.set_value();
          released.wait();
          ++*counter;
        },
        clock);
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(milliseconds(1));
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    release.set_value();
  }
  EXPECT_EQ(*counter, 1);
  counter.reset();
}

TEST(Timer, AssigningAnotherTimerStopsTheFirst) {
  ManualClock clock;
  std::atomic<int> first{0}, second{0};
  Timer timer = StartTimer(
      milliseconds(5), [&first] { ++first; }, clock);
  ASSERT_TRUE(clock.AwaitWaiters(1));
  timer = StartTimer(
      milliseconds(5), [&second] { ++second; }, clock);
  ASSERT_TRUE(clock.AwaitWaiters(1));  // the first thread has ended, the second waits
  clock.Advance(milliseconds(5));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

// ManualClock's own contract, which the tests above rely on.
TEST(ManualClock, WaitEndsAtTheDeadlineOrWhenThePredicateHolds) {
  ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool flag = false;
  std::atomic<int> results{0};  // 1: deadline, 2: predicate
  std::thread waiter([&] {
    std::unique_lock lk(mu);
    bool first = clock.WaitUntil(lk, cv, clock.Now() + milliseconds(10), [&] { return flag; });
    bool second =
        clock.WaitUntil(lk, cv, clock.Now() + std::chrono::hours(1), [&] { return flag; });
    results = (first ? 0 : 1) + (second ? 2 : 0);
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(milliseconds(10));
  ASSERT_TRUE(clock.AwaitWaiters(1));  // now in the second wait
  {
    std::lock_guard lk(mu);
    flag = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_EQ(results, 3);
  EXPECT_TRUE(clock.AwaitWaiters(0));
}

}  // namespace
}  // namespace pacelens
