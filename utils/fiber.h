// Many blocking sessions on one thread. A Loop runs functions as fibers (each with a
// stack of its own, switched in user space) on one thread around an epoll set. The
// transports' blocking code stays as it is: every wait goes through Poll or SleepFor
// below, which on a fiber park it until its descriptors are ready or its time is up,
// while the loop runs the others. Off a fiber they are poll(2) and a plain sleep, so the
// same code serves a single play on its own thread.
//
// Rules for code that runs on a fiber, checked as it runs (a break stops the program with
// a line that names it, so that it fails the test that breaks it):
// - wait only through Poll and SleepFor (or what is built on them): no condition
//   variable, no join (AssertNotOnFiber, JoinThread);
// - never hold a lock across a wait, since another fiber on the same thread may want it
//   (locks taken on fibers are Mutex below, which the wait checks);
// - a descriptor is waited on by one fiber at a time (a second waiter stops the program);
// - periodic work is a Timer of the loop (below), not a thread, and its function waits for
//   nothing;
// - cross-thread wake-ups go through a descriptor (an eventfd, a shutdown);
// - a descriptor waited on is read (or written) until it says it would block (or, a
//   stream socket, until a read gives less than it asked) before the next wait on it: a loop
//   reports each change of readiness once (edge-triggered), and a wait that returns ready may find,
//   now and then, that there is nothing after all;
// - a descriptor waited on is closed after Forget (below).
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace pacelens::fiber {

// True while the caller runs on a fiber of a Loop.
bool OnFiber();

// As poll(2): waits until one of fds is ready or timeoutMs passes (-1: no limit) and
// gives the number of ready entries, 0 on time-out, -1 with errno on error. On a fiber the
// fiber is parked instead of the thread.
int Poll(pollfd* fds, size_t n, int timeoutMs);

// The timeout Poll takes for a wait until deadline: -1 for time_point{} (no limit), 0 once
// it has passed, else the milliseconds left rounded up (waking just before it would only
// wait again), at most 1,000,000.
int TimeoutUntil(std::chrono::steady_clock::time_point deadline);

// To be called before closing a descriptor that a fiber may have waited on (any thread):
// the loops register a descriptor once, and would otherwise take a new file under the same
// number for the registered one. Debug builds stop the program when a wait finds a
// descriptor closed without it.
void Forget(int fd);

// How many loops serve `tasks` fibers, perLoop to a loop: at least one, and no more than
// the cores this process may run on (its CPU affinity, as taskset sets it), since loops
// beyond those only take turns on the same cores.
size_t LoopsFor(size_t tasks, size_t perLoop);

// Sleeps for d; on a fiber, parks it.
void SleepFor(std::chrono::nanoseconds d);

// Stops the program when called on a fiber: marks the waits that would block every fiber
// of the loop (a condition variable, a join), so that a missed one shows in any test.
void AssertNotOnFiber(const char* what);

// Joins t; stops the program when called on a fiber (a join would block the loop).
void JoinThread(std::thread& t);

// A mutex for state shared with fibers: as std::mutex, and the thread counts the ones it
// holds, so that a fiber that parks holding one stops the program.
class Mutex {
 public:
  void lock();
  void unlock();
  bool try_lock();

 private:
  std::mutex mu_;
};

// The Mutexes the calling thread holds.
int HeldLocks();

// Periodic work of a stream (keep-alives, protocol ticks) on the stream's loop, with no
// thread of its own and whether or not a fiber of the stream is waiting. fn runs on the
// loop's thread between its fibers, each time the timer comes due. It must not wait: a
// Poll or SleepFor with a time, a join or a condition variable in it stops the program, as
// does returning with a Mutex held. It may arm or cancel its own timer.
//
//   Timer t = Timer::OnThisLoop([w] { if (auto s = w.lock()) s->tick(); });
//   t.ArmAt(next);  // again from each run, at the time the work is next due
class Timer {
 public:
  using Time = std::chrono::steady_clock::time_point;

  Timer() = default;  // no timer: arming it does nothing
  // A timer on the loop of the calling fiber; off a fiber, no timer.
  static Timer OnThisLoop(std::function<void()> fn);
  // Cancels.
  ~Timer();
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;

  explicit operator bool() const { return state_ != nullptr; }
  // Runs fn once at when (at the loop's next turn if it has passed), in place of the time
  // set before. On the loop's thread only (its fibers, or fn). Nothing once cancelled or
  // once the loop has ended.
  void ArmAt(Time when);
  // fn runs no more. Any thread; on return fn is not running (unless called from fn
  // itself), so call it with no lock held that fn takes.
  void Cancel();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct Task;

// The end of a spawned function, to wait for from another thread.
class Handle {
 public:
  Handle() = default;
  // Waits until the function has returned. Not on a fiber of the same loop.
  void Join();
  bool joinable() const { return state_ != nullptr; }

  struct State;

 private:
  friend class Loop;
  std::shared_ptr<State> state_;
};

class Loop {
 public:
  // stackSize: each fiber's stack (reserved address space; pages are taken as touched).
  // gather: when there is nothing to run, how long the loop lets readiness gather before it
  // looks (0: it wakes on the first report). A loop of many streams wakes far less often
  // with 1 ms; a fiber then sees its descriptor up to that much later than it could.
  explicit Loop(size_t stackSize = 1024 * 1024,
                std::chrono::microseconds gather = std::chrono::microseconds(0));
  // Waits until every spawned function has returned, then ends the thread.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs fn on a new fiber of this loop. Any thread.
  Handle Spawn(std::function<void()> fn);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pacelens::fiber
