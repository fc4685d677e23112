#include "utils/fiber.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/timing.h"
#include "utils/log/log.h"

namespace pacelens::fiber {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
};

// Many fibers each block on their own socket; a thread feeds them in reverse order. Every
// fiber gets exactly its own bytes, in order, while the others stay parked: one loop
// thread serves them all. Each reads what is there until the socket would block before it
// waits again, as the loop's rules ask.
TEST(FiberLoop, ManyFibersWaitOnTheirOwnSockets) {
  constexpr int kFibers = 64;
  constexpr int kRounds = 5;
  std::vector<SocketPair> pairs(kFibers);
  std::vector<std::string> got(kFibers);
  std::atomic<int> onFiber{0};
  {
    Loop loop(256 * 1024);
    std::vector<Handle> handles;
    for (int i = 0; i < kFibers; i++) {
      handles.push_back(loop.Spawn([&, i] {
        if (OnFiber()) onFiber++;
        for (int waits = 0; got[i].size() < size_t(kRounds) && waits < 1000; waits++) {
          pollfd p{pairs[i].fd[0], POLLIN, 0};
          ASSERT_EQ(Poll(&p, 1, 10000), 1);
          ASSERT_TRUE(p.revents & POLLIN);
          char buf[kRounds];
          ssize_t n;
          while ((n = ::recv(pairs[i].fd[0], buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            got[i].append(buf, size_t(n));
          }
        }
      }));
    }
    for (int round = 0; round < kRounds; round++) {
      for (int i = kFibers - 1; i >= 0; i--) {
        const char c = char('a' + round);
        ASSERT_EQ(::write(pairs[i].fd[1], &c, 1), 1);
      }
    }
    for (auto& h : handles) h.Join();
  }
  EXPECT_EQ(onFiber.load(), kFibers);
  for (const auto& s : got) EXPECT_EQ(s, "abcde");
  EXPECT_FALSE(OnFiber());
}

// A time-out ends the wait with 0 and no readiness; the fibers' sleeps overlap rather
// than add up; and a ready descriptor next to a silent one is told apart. The overlap is
// shown by order, not by a total time: the sleepers are spawned together from a fiber,
// so all of them start before the loop looks at its timers, and each one, when it wakes,
// must find all the others started. A sleep that blocked the thread would let the first
// sleeper wake before the second one ran.
TEST(FiberLoop, TimeoutsSleepsAndWhichDescriptor) {
  SocketPair alone, silent, loud;  // one descriptor, one waiting fiber
  ASSERT_EQ(::write(loud.fd[1], "x", 1), 1);
  int timedOut = -1, which = -1;
  short silentEvents = -1;
  constexpr int kSleepers = 20;
  std::atomic<int> started{0};
  std::vector<int> startedAtWake(kSleepers, -1);
  std::vector<SteadyClock::duration> slept(kSleepers);
  {
    Loop loop;
    auto a = loop.Spawn([&] {
      pollfd p{alone.fd[0], POLLIN, 0};
      timedOut = Poll(&p, 1, 50);
    });
    auto b = loop.Spawn([&] {
      pollfd p[2] = {{silent.fd[0], POLLIN, 0}, {loud.fd[0], POLLIN, 0}};
      which = Poll(p, 2, 5000);
      silentEvents = p[0].revents;
      if (which == 1 && (p[1].revents & POLLIN)) which = 2;
    });
    a.Join();
    b.Join();
    loop.Spawn([&] {
          for (int i = 0; i < kSleepers; i++) {
            loop.Spawn([&, i] {
              ++started;
              const auto start = SteadyClock::now();
              SleepFor(milliseconds(100));
              slept[size_t(i)] = SteadyClock::now() - start;
              startedAtWake[size_t(i)] = started;
            });
          }
        })
        .Join();
  }  // the loop waits for every sleeper
  EXPECT_EQ(timedOut, 0);
  EXPECT_EQ(which, 2);
  EXPECT_EQ(silentEvents, 0);
  for (int i = 0; i < kSleepers; i++) {
    EXPECT_GE(slept[size_t(i)], milliseconds(100)) << "sleeper " << i;
    EXPECT_EQ(startedAtWake[size_t(i)], kSleepers) << "sleeper " << i;
  }
}

// Each wait has the time-out it asked for, whatever the fiber's earlier waits asked: a
// long one that data ended does not stretch a short one after it, a short one does not
// cut a longer one short, and none ends a wait that has no time-out.
TEST(FiberLoop, EachWaitHasItsOwnTimeout) {
  SocketPair s;
  char c = 0;
  auto waitOnce = [&](int timeoutMs, bool withData) {
    if (withData) {
      EXPECT_EQ(::write(s.fd[1], "x", 1), 1);
    }
    pollfd p{s.fd[0], POLLIN, 0};
    const int n = Poll(&p, 1, timeoutMs);
    if (n == 1) {
      EXPECT_EQ(::recv(s.fd[0], &c, 1, MSG_DONTWAIT), 1);
    }
    return n;
  };
  int longThenShort = -1, shortThenLong = -1, untimed = -1;
  SteadyClock::duration shortWait{}, longWait{};
  std::thread writer;
  {
    Loop loop;
    loop.Spawn([&] {
          EXPECT_EQ(waitOnce(int(milliseconds(test::kHangGuard).count()), true), 1);
          auto start = SteadyClock::now();
          longThenShort = waitOnce(50, false);
          shortWait = SteadyClock::now() - start;

          EXPECT_EQ(waitOnce(20, true), 1);
          start = SteadyClock::now();
          shortThenLong = waitOnce(300, false);
          longWait = SteadyClock::now() - start;

          EXPECT_EQ(waitOnce(20, true), 1);
          writer = std::thread([&] {
            std::this_thread::sleep_for(milliseconds(200));  // past the 20 ms wait's time
            EXPECT_EQ(::write(s.fd[1], "y", 1), 1);
          });
          untimed = waitOnce(-1, false);
        })
        .Join();
  }
  writer.join();
  EXPECT_EQ(longThenShort, 0);
  EXPECT_LT(shortWait, milliseconds(50) + test::kSlack);
  EXPECT_EQ(shortThenLong, 0);
  EXPECT_GE(longWait, milliseconds(300));
  EXPECT_EQ(untimed, 1);
  EXPECT_EQ(c, 'y');
}

// Another thread wakes a parked fiber through a descriptor: an eventfd written, a
// socket shut down. This is how Close and interrupts reach a session on the loop.
TEST(FiberLoop, WokenFromAnotherThread) {
  const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  SocketPair pair;
  short eventRevents = 0, socketRevents = 0;
  {
    Loop loop;
    auto a = loop.Spawn([&] {
      pollfd p{efd, POLLIN, 0};
      if (Poll(&p, 1, -1) == 1) eventRevents = p.revents;
    });
    auto b = loop.Spawn([&] {
      pollfd p{pair.fd[0], POLLIN, 0};
      if (Poll(&p, 1, -1) == 1) socketRevents = p.revents;
    });
    std::this_thread::sleep_for(milliseconds(20));
    uint64_t one = 1;
    ASSERT_EQ(::write(efd, &one, sizeof one), ssize_t(sizeof one));
    ::shutdown(pair.fd[0], SHUT_RDWR);
    a.Join();
    b.Join();
  }
  ::close(efd);
  EXPECT_TRUE(eventRevents & POLLIN);
  EXPECT_NE(socketRevents, 0);
}

// A descriptor's number, forgotten and closed, comes back for a new socket in the same
// fiber: the wait on the new socket is a wait on it, not on the registration of the old
// one (which would never report again).
TEST(FiberLoop, ANumberReusedAfterForgetIsWaitedOnAfresh) {
  std::string got;
  {
    Loop loop;
    loop.Spawn([&] {
          for (int round = 0; round < 3; round++) {
            int fd[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
            const char sent = char('a' + round);
            ASSERT_EQ(::write(fd[1], &sent, 1), 1);
            pollfd p{fd[0], POLLIN, 0};
            char c;
            if (Poll(&p, 1, 10000) == 1 && ::recv(fd[0], &c, 1, MSG_DONTWAIT) == 1) got += c;
            Forget(fd[0]);
            ::close(fd[0]);
            ::close(fd[1]);
          }
        })
        .Join();
  }
  EXPECT_EQ(got, "abc");
}

// Each fiber keeps its own log mute: a muted session parked in a wait does not silence
// the others that run on the same thread meanwhile.
TEST(FiberLoop, LogMuteBelongsToTheFiber) {
  std::string lines;
  log::setWriter([&](std::string_view text) { lines += text; });
  SocketPair pair;
  {
    Loop loop;
    auto muted = loop.Spawn([&] {
      log::ThreadMute mute;
      pollfd p{pair.fd[0], POLLIN, 0};
      Poll(&p, 1, 5000);
      log::Info("from the muted fiber");
    });
    auto loud = loop.Spawn([&] {
      SleepFor(milliseconds(20));
      log::Info("from the other fiber");
      ASSERT_EQ(::write(pair.fd[1], "x", 1), 1);
    });
    muted.Join();
    loud.Join();
  }
  log::setWriter(nullptr);
  EXPECT_NE(lines.find("from the other fiber"), std::string::npos);
  EXPECT_EQ(lines.find("from the muted fiber"), std::string::npos);
}

// Off a fiber the same calls are poll(2) and a sleep.
TEST(FiberLoop, OffAFiberPollIsPoll) {
  SocketPair pair;
  ASSERT_EQ(::write(pair.fd[1], "x", 1), 1);
  pollfd p{pair.fd[0], POLLIN, 0};
  EXPECT_EQ(Poll(&p, 1, 1000), 1);
  EXPECT_TRUE(p.revents & POLLIN);
  EXPECT_FALSE(OnFiber());
}

// Loops beyond the cores the process may use would only take turns on them: under
// taskset -c N the many streams of a watch or a load get one loop.
TEST(FiberLoop, LoopsForCountsTheCoresTheProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const size_t allowed = size_t(CPU_COUNT(&all));
  EXPECT_EQ(fiber::LoopsFor(0, 250), 1u);
  EXPECT_EQ(fiber::LoopsFor(250, 250), 1u);
  EXPECT_EQ(fiber::LoopsFor(1000, 250), std::min<size_t>(4, allowed));
  EXPECT_EQ(fiber::LoopsFor(1001, 250), std::min<size_t>(5, allowed));

  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const size_t pinned = fiber::LoopsFor(1000, 250);
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(pinned, 1u);
}

// A timer runs on its loop's thread while the fiber that made it waits on something else
// entirely: here the fiber waits for the timer itself. Each run arms the next from within,
// none runs before its time, and a cancelled timer runs no more.
TEST(FiberTimer, RunsOnTheLoopWhileItsFiberWaitsElsewhere) {
  const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  constexpr int kRuns = 5;
  std::vector<SteadyClock::duration> lateness;  // run time - armed time, per run
  bool allOffFiber = true, allOnTheLoopThread = true;
  int runsAfterCancel = -1;
  {
    Loop loop;
    loop.Spawn([&] {
          const auto fiberThread = std::this_thread::get_id();
          SteadyClock::time_point due = SteadyClock::now() + milliseconds(5);
          Timer timer;
          timer = Timer::OnThisLoop([&] {
            lateness.push_back(SteadyClock::now() - due);
            allOffFiber = allOffFiber && !OnFiber();
            allOnTheLoopThread = allOnTheLoopThread && std::this_thread::get_id() == fiberThread;
            if (lateness.size() == size_t(kRuns)) {
              uint64_t one = 1;
              (void)!::write(efd, &one, sizeof one);
            }
            due += milliseconds(5);
            timer.ArmAt(due);
          });
          ASSERT_TRUE(timer);
          timer.ArmAt(due);
          pollfd p{efd, POLLIN, 0};
          (void)Poll(&p, 1, -1);  // only the timer's 5th run ends this
          timer.Cancel();
          const size_t runs = lateness.size();
          SleepFor(milliseconds(30));
          runsAfterCancel = int(lateness.size() - runs);
        })
        .Join();
  }
  ::close(efd);
  ASSERT_EQ(lateness.size(), size_t(kRuns));
  for (auto late : lateness) EXPECT_GE(late, SteadyClock::duration::zero());
  EXPECT_TRUE(allOffFiber);
  EXPECT_TRUE(allOnTheLoopThread);
  EXPECT_EQ(runsAfterCancel, 0);
}

// Off a fiber there is no loop to run a timer: it is empty and arming it does nothing. A
// timer cancelled from another thread lets go of its function at once; one left armed
// when its loop ends never runs, and may be destroyed after the loop.
TEST(FiberTimer, OffAFiberFromAnotherThreadAndAfterItsLoop) {
  Timer none = Timer::OnThisLoop([] { FAIL() << "no loop to run on"; });
  EXPECT_FALSE(none);
  none.ArmAt(SteadyClock::now());

  auto held = std::make_shared<int>(0);
  Timer cancelled, outlives;
  {
    Loop loop;
    loop.Spawn([&] {
          cancelled = Timer::OnThisLoop([held] { ++*held; });
          outlives = Timer::OnThisLoop([held] { ++*held; });
          cancelled.ArmAt(SteadyClock::now() + std::chrono::hours(1));
          outlives.ArmAt(SteadyClock::now() + std::chrono::hours(1));
        })
        .Join();
    EXPECT_EQ(held.use_count(), 3);
    cancelled.Cancel();  // this thread is not the loop's
    EXPECT_EQ(held.use_count(), 2);
  }
  EXPECT_EQ(held.use_count(), 2);  // the timer still holds its function; it never runs
  outlives.ArmAt(SteadyClock::now());
  outlives = Timer();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(*held, 0);
}

// A wait that would block the whole loop stops the program at once, naming itself.
TEST(FiberLoopDeathTest, BlockingWaitOnAFiberIsCaught) {
  EXPECT_DEATH(
      {
        Loop loop;
        loop.Spawn([] { AssertNotOnFiber("a condition variable"); }).Join();
      },
      "a condition variable would block every fiber");
}

// On a fiber: runs fn as a timer of this loop, due at once.
void runTimer(std::function<void()> fn) {
  Timer timer = Timer::OnThisLoop(std::move(fn));
  timer.ArmAt(SteadyClock::now());
  SleepFor(milliseconds(50));
}

void twoFibersWaitOnOneSocket() {
  SocketPair pair;
  Loop loop;
  auto wait = [&] {
    pollfd p{pair.fd[0], POLLIN, 0};
    Poll(&p, 1, 5000);
  };
  Handle first = loop.Spawn(wait);
  Handle second = loop.Spawn(wait);
  first.Join();
  second.Join();
}

// The other rules of fibers, each broken once: the program stops and names it.
TEST(FiberLoopDeathTest, BrokenRulesAreCaught) {
  struct Case {
    const char* name;
    std::function<void()> onFiber;
    const char* message;
  } cases[] = {
      {"a lock held across a park",
       [] {
         Mutex mu;
         std::lock_guard lk(mu);
         SleepFor(milliseconds(1));
       },
       "a fiber parks holding a lock"},
      {"a join",
       [] {
         std::thread t([] {});
         JoinThread(t);
       },
       "a thread's join would block every fiber"},
      // A timer's function runs on the loop itself, between its fibers.
      {"a timer that waits", [] { runTimer([] { SleepFor(milliseconds(1)); }); },
       "a loop timer waits"},
      {"a timer that joins",
       [] {
         runTimer([] {
           std::thread t([] {});
           JoinThread(t);
         });
       },
       "a thread's join would block every fiber"},
      {"a timer that keeps a lock",
       [] {
         static Mutex mu;
         runTimer([] { mu.lock(); });
       },
       "a loop timer returns holding a lock"},
  };
  for (auto& c : cases) {
    EXPECT_DEATH(
        {
          Loop loop;
          loop.Spawn(c.onFiber).Join();
        },
        c.message)
        << c.name;
  }
  // Two fibers waiting on one socket: readiness would reach only one of them.
  EXPECT_DEATH(twoFibersWaitOnOneSocket(), "two fibers wait on one descriptor");
  // A timer's times are its loop's alone.
  EXPECT_DEATH(
      {
        Loop loop;
        Timer timer;
        loop.Spawn([&] { timer = Timer::OnThisLoop([] {}); }).Join();
        timer.ArmAt(SteadyClock::now());
      },
      "a loop timer is armed off its loop");
#ifndef NDEBUG
  // A descriptor closed without Forget, its number reused: the new file's waiter would
  // never be woken. Debug builds (the sanitizer trees) check it at the next wait.
  EXPECT_DEATH(
      {
        Loop loop;
        loop.Spawn([] {
              int first[2], second[2];
              (void)::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first);
              pollfd p{first[0], POLLIN, 0};
              (void)Poll(&p, 1, 1);
              ::close(first[0]);
              ::close(first[1]);
              (void)::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, second);
              p = {second[0], POLLIN, 0};  // the same number again
              (void)Poll(&p, 1, 1);
            })
            .Join();
      },
      "a descriptor was closed without fiber::Forget");
#endif
}

// Off a fiber and on one between parks, the checked locks count as held and released.
TEST(FiberLoop, CheckedLocksAreCountedPerThread) {
  Mutex mu;
  EXPECT_EQ(HeldLocks(), 0);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(HeldLocks(), 1);
    EXPECT_FALSE(mu.try_lock());
  }
  EXPECT_EQ(HeldLocks(), 0);
  Loop loop;
  loop.Spawn([&] {
        { std::lock_guard lk(mu); }
        SleepFor(milliseconds(1));  // no lock held: parks
      })
      .Join();
}

}  // namespace
}  // namespace pacelens::fiber
