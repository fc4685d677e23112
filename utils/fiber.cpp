/*
 * Runs many tasks on one thread per Loop by switching stacks: a task that waits in Poll or
 * SleepFor parks, and the loop resumes others until epoll or a timer wakes it. Spawn queues a task
 * in incoming under mu and writes to wakeFd; run then creates its fiber, and finish deletes the
 * task and marks its Handle done. The ready queue, timers and fdOwner belong to the loop thread
 * and need no lock. Code that blocks the thread stops every task of its loop, and no fiber::Mutex
 * may be held across a park.
 */
#include "utils/fiber.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/log/log.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define PACELENS_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define PACELENS_FIBER_TSAN 1
#endif

namespace pacelens::fiber {

namespace ctx = boost::context;
using SteadyClock = std::chrono::steady_clock;

// Held by both the Handle and the Task, so Join can still read it after finish has deleted the
// Task.
struct Handle::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void Handle::Join() {
  if (!state_) return;
  AssertNotOnFiber("Handle::Join");
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

struct Task {
  Loop::Impl* loop = nullptr;
  std::function<void()> fn;
  std::shared_ptr<Handle::State> end;
  ctx::fiber fiber;  // the task, while it is parked
  ctx::fiber back;   // the loop, while the task runs
  bool finished = false;
  bool muted = false;  // the log's mute state of this task

  // The wait in progress: what Poll asked for, and how it ended.
  pollfd* fds = nullptr;
  size_t nfds = 0;
  uint32_t waitId = 0;  // tells stale readiness of an earlier wait from this one's
  int ready = 0;
  std::multimap<SteadyClock::time_point, Task*>::iterator timer;
  bool timed = false;
  std::vector<int> watched;  // descriptors this task registered with the loop

#if PACELENS_FIBER_ASAN
  const void* stackBottom = nullptr;
  size_t stackSize = 0;
  const void* loopStackBottom = nullptr;
  size_t loopStackSize = 0;
#endif
#if PACELENS_FIBER_TSAN
  void* tsanFiber = nullptr;
#endif
};

namespace {

thread_local Task* tCurrent = nullptr;
thread_local int tHeldLocks = 0;

[[noreturn]] void ruleBroken(const char* what) {
  std::fprintf(stderr, "fiber: %s\n", what);
  std::abort();
}

// The stack allocator of a task's fiber: a guarded stack, whose bounds the sanitizers
// are told of at each switch.
struct TaskStack {
  Task* task;
  size_t size;
  ctx::stack_context allocate() {
    ctx::stack_context sc = ctx::protected_fixedsize_stack(size).allocate();
#if PACELENS_FIBER_ASAN
    task->stackBottom = static_cast<char*>(sc.sp) - sc.size;
    task->stackSize = sc.size;
#endif
    return sc;
  }
  void deallocate(ctx::stack_context& sc) { ctx::protected_fixedsize_stack(size).deallocate(sc); }
};

}  // namespace

struct Loop::Impl {
  size_t stackSize;
  int epfd = -1;
  int wakeFd = -1;  // an eventfd: a spawn from another thread
  std::thread thread;

  std::mutex mu;
  std::vector<Task*> incoming;  // under mu
  bool stopping = false;        // under mu
  size_t live = 0;              // tasks not finished, under mu

  // The loop thread's alone.
  std::deque<Task*> ready;
  std::multimap<SteadyClock::time_point, Task*> timers;
  std::vector<Task*> fdOwner;  // by descriptor: the task that last waited on it
#if PACELENS_FIBER_TSAN
  void* tsanLoopFiber = nullptr;
#endif

  void run();
  void start(Task* t);
  void resume(Task* t);
  void finish(Task* t);
  void dispatch(const epoll_event& ev);
  void expireTimers();
  int epollTimeout() const;
  int park(Task* t, pollfd* fds, size_t n, int timeoutMs);
  void wake(Task* t);
};

namespace {

// Switches from the running task back to its loop; returns when the loop resumes it.
void switchToLoop(Task* t) {
#if PACELENS_FIBER_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, t->loopStackBottom, t->loopStackSize);
#endif
#if PACELENS_FIBER_TSAN
  __tsan_switch_to_fiber(t->loop->tsanLoopFiber, 0);
#endif
  // A ctx::fiber can be resumed once: resume empties it and, when the loop comes back here,
  // returns the loop's new suspended state, which has to be kept for the next switch.
  t->back = std::move(t->back).resume();
#if PACELENS_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, &t->loopStackBottom, &t->loopStackSize);
#endif
}

}  // namespace

void Loop::Impl::start(Task* t) {
  t->fiber = ctx::fiber(std::allocator_arg, TaskStack{t, stackSize}, [t](ctx::fiber&& back) {
#if PACELENS_FIBER_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &t->loopStackBottom, &t->loopStackSize);
#endif
    t->back = std::move(back);
    t->fn();
    t->fn = nullptr;  // what it holds goes while the task can still run destructors
    t->finished = true;
#if PACELENS_FIBER_ASAN
    __sanitizer_start_switch_fiber(nullptr, t->loopStackBottom, t->loopStackSize);
#endif
#if PACELENS_FIBER_TSAN
    __tsan_switch_to_fiber(t->loop->tsanLoopFiber, 0);
#endif
    return std::move(t->back);
  });
#if PACELENS_FIBER_TSAN
  t->tsanFiber = __tsan_create_fiber(0);
#endif
  ready.push_back(t);
}

void Loop::Impl::resume(Task* t) {
  tCurrent = t;
  // Mute is thread state, so the task's own is swapped in here and saved again after the switch;
  // otherwise a muted task would silence the others on this loop.
  const bool loopMuted = log::ExchangeThreadMute(t->muted);
#if PACELENS_FIBER_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, t->stackBottom, t->stackSize);
#endif
#if PACELENS_FIBER_TSAN
  __tsan_switch_to_fiber(t->tsanFiber, 0);
#endif
  t->fiber = std::move(t->fiber).resume();
#if PACELENS_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  t->muted = log::ExchangeThreadMute(loopMuted);
  tCurrent = nullptr;
  if (t->finished) finish(t);
}

void Loop::Impl::finish(Task* t) {
  for (int fd : t->watched) {
    // Another task may have waited on the descriptor since and own the slot now. A slot still
    // pointing here would leave dispatch with a deleted task.
    if (fdOwner[size_t(fd)] == t) fdOwner[size_t(fd)] = nullptr;
  }
#if PACELENS_FIBER_TSAN
  __tsan_destroy_fiber(t->tsanFiber);
#endif
  std::shared_ptr<Handle::State> end = std::move(t->end);
  delete t;
  {
    std::lock_guard lk(end->mu);
    end->done = true;
  }
  end->cv.notify_all();
  std::lock_guard lk(mu);
  --live;
}

// Registers the descriptors, sets the timer and switches away, then returns as poll does: the
// number of ready entries, or 0 when the time ran out.
int Loop::Impl::park(Task* t, pollfd* fds, size_t n, int timeoutMs) {
  // Every fiber of this thread holds its locks only between parks: what the thread holds
  // now, this fiber holds.
  if (tHeldLocks != 0) ruleBroken("a fiber parks holding a lock");
  ++t->waitId;
  t->fds = fds;
  t->nfds = n;
  t->ready = 0;
  for (size_t i = 0; i < n; i++) {
    fds[i].revents = 0;
    if (fds[i].fd < 0) continue;
    epoll_event ev{};
    // One shot: an event disarms the descriptor until a later park arms it again, so one that
    // stays ready does not spin the loop while its task is busy.
    ev.events = EPOLLONESHOT;
    if (fds[i].events & POLLIN) ev.events |= EPOLLIN | EPOLLRDHUP;
    if (fds[i].events & POLLOUT) ev.events |= EPOLLOUT;
    // Descriptor 7 in wait 3 gives 0x0000000700000003. Negative descriptors were skipped above, so
    // no wait can produce the all-ones value that marks wakeFd.
    ev.data.u64 = (uint64_t(uint32_t(fds[i].fd)) << 32) | t->waitId;
    // Earlier waits leave the descriptor registered, so changing it is tried first. ENOENT means
    // it is new to this epoll, or that its number was closed and reused, and then it is added.
    if (::epoll_ctl(epfd, EPOLL_CTL_MOD, fds[i].fd, &ev) < 0) {
      if (errno != ENOENT || ::epoll_ctl(epfd, EPOLL_CTL_ADD, fds[i].fd, &ev) < 0) {
        // Not a descriptor epoll can watch: poll(2) would say POLLNVAL.
        fds[i].revents = POLLNVAL;
        t->ready++;
        continue;
      }
    }
    if (size_t(fds[i].fd) >= fdOwner.size()) fdOwner.resize(size_t(fds[i].fd) + 64, nullptr);
    Task*& owner = fdOwner[size_t(fds[i].fd)];
    // There is one slot and one epoll registration per descriptor, so a second waiter would take
    // the events of the first.
    if (owner != t && owner != nullptr && owner->fds != nullptr) {
      for (size_t k = 0; k < owner->nfds; k++) {
        if (owner->fds[k].fd == fds[i].fd) ruleBroken("two fibers wait on one descriptor");
      }
    }
    if (owner != t) {
      owner = t;
      t->watched.push_back(fds[i].fd);
    }
  }
  if (t->ready > 0) return t->ready;
  t->timed = timeoutMs >= 0;
  if (t->timed) {
    t->timer = timers.emplace(SteadyClock::now() + std::chrono::milliseconds(timeoutMs), t);
  }
  switchToLoop(t);
  t->fds = nullptr;
  t->nfds = 0;
  return t->ready;
}

// Runs once per wait, from dispatch or expireTimers. Removing the timer here keeps a task that a
// descriptor woke from being queued a second time when its time also runs out.
void Loop::Impl::wake(Task* t) {
  if (t->timed) {
    timers.erase(t->timer);
    t->timed = false;
  }
  ++t->waitId;  // whatever else it waited on is now stale
  ready.push_back(t);
}

void Loop::Impl::dispatch(const epoll_event& ev) {
  const int fd = int(uint32_t(ev.data.u64 >> 32));
  const uint32_t waitId = uint32_t(ev.data.u64);
  if (size_t(fd) >= fdOwner.size() || fdOwner[size_t(fd)] == nullptr) return;
  Task* t = fdOwner[size_t(fd)];
  // Two of a task's descriptors can come in one batch: the first wakes it and changes waitId, so
  // the second is dropped here. It is not lost, as epoll reports it again when a later park arms
  // it.
  if (t->fds == nullptr || t->waitId != waitId) return;  // an earlier wait's
  for (size_t i = 0; i < t->nfds; i++) {
    pollfd& p = t->fds[i];
    if (p.fd != fd) continue;
    short revents = 0;
    if (ev.events & (EPOLLIN | EPOLLRDHUP)) revents |= p.events & POLLIN;
    if (ev.events & EPOLLOUT) revents |= p.events & POLLOUT;
    if (ev.events & EPOLLERR) revents |= POLLERR;
    if (ev.events & EPOLLHUP) revents |= POLLHUP;
    if (revents != 0 && p.revents == 0) t->ready++;
    p.revents |= revents;
  }
  if (t->ready > 0) wake(t);
}

void Loop::Impl::expireTimers() {
  const auto now = SteadyClock::now();
  while (!timers.empty() && timers.begin()->first <= now) {
    Task* t = timers.begin()->second;
    // ready is still 0, which the task's Poll returns as a timeout.
    wake(t);  // erases the entry
  }
}

int Loop::Impl::epollTimeout() const {
  if (!ready.empty()) return 0;
  if (timers.empty()) return -1;
  return TimeoutUntil(timers.begin()->first);
}

void Loop::Impl::run() {
#if PACELENS_FIBER_TSAN
  tsanLoopFiber = __tsan_get_current_fiber();
#endif
  epoll_event events[128];
  for (;;) {
    {
      std::lock_guard lk(mu);
      for (Task* t : incoming) start(t);
      incoming.clear();
      if (stopping && live == 0) return;
    }
    while (!ready.empty()) {
      Task* t = ready.front();
      ready.pop_front();
      resume(t);
    }
    {
      // The last task may have just finished after ~Loop asked to stop: no wake-up will
      // come for it, so look again before waiting.
      std::lock_guard lk(mu);
      if (stopping && live == 0 && incoming.empty()) return;
    }
    const int n = ::epoll_wait(epfd, events, 128, epollTimeout());
    for (int i = 0; i < n; i++) {
      if (events[i].data.u64 == ~uint64_t(0)) {
        // Reading sets the counter back to 0, however many spawns were written; unread, it would
        // end every later epoll_wait at once.
        uint64_t count;
        (void)!::read(wakeFd, &count, sizeof count);
        continue;
      }
      dispatch(events[i]);
    }
    expireTimers();
  }
}

Loop::Loop(size_t stackSize) : impl_(std::make_unique<Impl>()) {
  impl_->stackSize = stackSize;
  impl_->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->epfd < 0 || impl_->wakeFd < 0) {
    std::perror("fiber loop");
    std::abort();
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = ~uint64_t(0);
  ::epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, impl_->wakeFd, &ev);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

// Does not cancel tasks: run goes on until live is 0, so each task has to end by itself or the
// join here waits forever. The descriptors are closed after the join because the loop uses them
// until then.
Loop::~Loop() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  uint64_t one = 1;
  (void)!::write(impl_->wakeFd, &one, sizeof one);
  impl_->thread.join();
  ::close(impl_->epfd);
  ::close(impl_->wakeFd);
}

Handle Loop::Spawn(std::function<void()> fn) {
  auto* t = new Task;
  t->loop = impl_.get();
  t->fn = std::move(fn);
  t->end = std::make_shared<Handle::State>();
  Handle h;
  h.state_ = t->end;
  {
    std::lock_guard lk(impl_->mu);
    impl_->incoming.push_back(t);
    // Counted from here, not from its start, so a loop that is stopping still runs a task in the
    // queue.
    ++impl_->live;
  }
  uint64_t one = 1;
  (void)!::write(impl_->wakeFd, &one, sizeof one);
  return h;
}

bool OnFiber() { return tCurrent != nullptr; }

int TimeoutUntil(std::chrono::steady_clock::time_point deadline) {
  if (deadline == std::chrono::steady_clock::time_point{}) return -1;
  // Rounded up: 0.3 ms left gives 1, where 0 would spin the loop until the deadline.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  // Capped at 1000 s, so a later deadline ends the wait early and the caller has to look at the
  // clock again, as expireTimers does.
  return int(std::clamp<int64_t>(left, 0, 1000000));
}

int Poll(pollfd* fds, size_t n, int timeoutMs) {
  Task* t = tCurrent;
  // A zero timeout cannot block, so it goes to the system even on a fiber and does not let other
  // tasks run.
  if (t == nullptr || timeoutMs == 0) return ::poll(fds, n, timeoutMs);
  return t->loop->park(t, fds, n, timeoutMs);
}

void SleepFor(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  if (tCurrent == nullptr) {
    std::this_thread::sleep_for(d);
    return;
  }
  // Rounded up, so 1 ns waits 1 ms; 0 would return from Poll without parking.
  Poll(nullptr, 0, int(std::chrono::ceil<std::chrono::milliseconds>(d).count()));
}

void JoinThread(std::thread& t) {
  if (!t.joinable()) return;
  AssertNotOnFiber("a thread's join");
  t.join();
}

void Mutex::lock() {
  mu_.lock();
  ++tHeldLocks;
}

void Mutex::unlock() {
  --tHeldLocks;
  mu_.unlock();
}

bool Mutex::try_lock() {
  // A failed try holds nothing and must not be counted, or the next park would abort.
  if (!mu_.try_lock()) return false;
  ++tHeldLocks;
  return true;
}

int HeldLocks() { return tHeldLocks; }

void AssertNotOnFiber(const char* what) {
  if (tCurrent != nullptr) {
    std::fprintf(stderr, "fiber: %s would block every fiber of the loop\n", what);
    std::abort();
  }
}

}  // namespace pacelens::fiber
