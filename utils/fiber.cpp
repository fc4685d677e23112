#include "utils/fiber.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
  int ready = 0;
  bool parked = false;  // in the wait above, until woken
  // The time-out of a wait: due while timed. The loop's entry for the task (timer, while
  // hasTimer) may be earlier than due: a wait does not move it, the entry moves on to due
  // when it comes up; most waits end long before their time-out, and so a wait costs no
  // work on the loop's timers.
  SteadyClock::time_point due{};
  bool timed = false;
  std::multimap<SteadyClock::time_point, Task*>::iterator timer;
  bool hasTimer = false;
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
thread_local Timer::State* tRunningTimer = nullptr;  // the timer whose fn runs now

[[noreturn]] void ruleBroken(const char* what) {
  std::fprintf(stderr, "fiber: %s\n", what);
  std::abort();
}

// Each descriptor's epoch: Forget moves it on, so that a loop that registered the
// descriptor's number before knows that it now names another file. Pages of epochs are
// made as descriptors are seen, and never freed.
constexpr size_t kEpochPageSize = 4096;
constexpr size_t kEpochPages = 1024;  // descriptors up to 4M
std::atomic<std::atomic<uint32_t>*> gEpochPages[kEpochPages];

std::atomic<uint32_t>* epochSlot(int fd) {
  const size_t page = size_t(fd) / kEpochPageSize;
  if (page >= kEpochPages) return nullptr;
  std::atomic<uint32_t>* p = gEpochPages[page].load(std::memory_order_acquire);
  if (p == nullptr) {
    auto* fresh = new std::atomic<uint32_t>[kEpochPageSize]();
    if (gEpochPages[page].compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) {
      p = fresh;
    } else {
      delete[] fresh;  // another thread made it first: p is that one
    }
  }
  return &p[size_t(fd) % kEpochPageSize];
}

uint32_t epochOf(int fd) {
  std::atomic<uint32_t>* slot = epochSlot(fd);
  return slot ? slot->load(std::memory_order_acquire) : 0;
}

// The readiness epoll reports, as poll(2) flags.
short pollFlags(uint32_t events) {
  short flags = 0;
  if (events & (EPOLLIN | EPOLLRDHUP)) flags |= POLLIN;
  if (events & EPOLLOUT) flags |= POLLOUT;
  if (events & EPOLLERR) flags |= POLLERR;
  if (events & EPOLLHUP) flags |= POLLHUP;
  return flags;
}

// The readiness that lasts: after the peer's end (a FIN, a reset) reads never block again,
// and the one report of it may have come with data that a read then took.
short lastingFlags(uint32_t events) {
  short flags = 0;
  if (events & (EPOLLRDHUP | EPOLLHUP)) flags |= POLLIN;
  if (events & EPOLLHUP) flags |= POLLHUP;
  return flags;
}

// What of the pending readiness a wait for `wanted` takes: what it asked for, and the
// error and hang-up conditions, which poll(2) gives whatever is asked.
short taken(short pending, short wanted) { return pending & (wanted | POLLERR | POLLHUP); }

#ifdef NDEBUG
constexpr bool kCheckRegistrations = false;
#else
constexpr bool kCheckRegistrations = true;
#endif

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

// The timers of one loop, shared with the timers themselves so that a timer that
// outlives its loop finds it ended. Entries are the loop thread's alone.
struct TimerQueue {
  std::thread::id thread;          // the loop's
  std::atomic<bool> ended{false};  // the loop has returned: nothing runs any more
  std::multimap<SteadyClock::time_point, std::shared_ptr<Timer::State>> entries;

  bool onLoopThread() const { return std::this_thread::get_id() == thread && !ended; }
};

struct Timer::State {
  std::shared_ptr<TimerQueue> queue;
  std::function<void()> fn;
  // Held while fn runs, so that a Cancel from another thread returns once it is over.
  std::mutex running;
  std::atomic<bool> cancelled{false};
  // The loop thread's alone.
  bool armed = false;
  std::multimap<SteadyClock::time_point, std::shared_ptr<State>>::iterator entry;

  void disarm() {
    if (!armed) return;
    queue->entries.erase(entry);  // may drop the last reference but the caller's
    armed = false;
  }
};

struct Loop::Impl {
  size_t stackSize;
  std::chrono::microseconds gather{0};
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
  std::shared_ptr<TimerQueue> timerQueue = std::make_shared<TimerQueue>();
  // By descriptor. Each is registered once, edge-triggered, for every kind of readiness;
  // what epoll reports is kept as pending until a wait on the descriptor takes it. No
  // system call per wait, then: a waiter that finds nothing pending parks at once.
  struct FdState {
    Task* owner = nullptr;  // the task that last waited on it
    uint32_t epoch = 0;     // the descriptor's epoch when it was registered
    bool registered = false;
    short pending = 0;  // readiness reported and not yet taken, as poll(2) flags
    short lasting = 0;  // readiness that every later wait takes (the peer's end)
  };
  std::vector<FdState> fds;
#if PACELENS_FIBER_TSAN
  void* tsanLoopFiber = nullptr;
#endif

  void run();
  void start(Task* t);
  void resume(Task* t);
  void finish(Task* t);
  void dispatch(const epoll_event& ev);
  void expireTimers();
  void moveTimer(Task* t);  // its entry to its due time
  void runDueTimers();
  // The earliest time a task's wait or a Timer is due; time_point::max() for none.
  SteadyClock::time_point nextDue() const;
  int epollTimeout() const;
  int waitForEvents(epoll_event* events, int max);
  int park(Task* t, pollfd* fds, size_t n, int timeoutMs);
  bool registerFd(int fd, FdState& st);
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
  if (t->hasTimer) timers.erase(t->timer);
  for (int fd : t->watched) {
    if (fds[size_t(fd)].owner == t) fds[size_t(fd)].owner = nullptr;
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

// Registers fd (again, when its number names another file since): false when epoll
// cannot watch it.
bool Loop::Impl::registerFd(int fd, FdState& st) {
  const uint32_t epoch = epochOf(fd);
  if (st.registered && st.epoch == epoch) {
    // Debug builds check that the file is still the registered one: a descriptor closed
    // without Forget, its number then reused, would leave its waiter parked for good.
    if (kCheckRegistrations) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      ev.data.u64 = uint64_t(uint32_t(fd));
      if (::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) < 0 && errno == ENOENT) {
        ruleBroken("a descriptor was closed without fiber::Forget");
      }
    }
    return true;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = uint64_t(uint32_t(fd));
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) < 0 &&
      (errno != EEXIST || ::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) < 0)) {
    return false;
  }
  st.registered = true;
  st.epoch = epoch;
  st.pending = 0;  // what was pending was the earlier file's; ADD reports what is ready
  st.lasting = 0;
  return true;
}

int Loop::Impl::park(Task* t, pollfd* pfds, size_t n, int timeoutMs) {
  // Every fiber of this thread holds its locks only between parks: what the thread holds
  // now, this fiber holds.
  if (tHeldLocks != 0) ruleBroken("a fiber parks holding a lock");
  t->fds = pfds;
  t->nfds = n;
  t->ready = 0;
  for (size_t i = 0; i < n; i++) {
    pfds[i].revents = 0;
    const int fd = pfds[i].fd;
    if (fd < 0) continue;
    if (size_t(fd) >= fds.size()) fds.resize(size_t(fd) + 64);
    FdState& st = fds[size_t(fd)];
    if (!registerFd(fd, st)) {
      // Not a descriptor epoll can watch: poll(2) would say POLLNVAL.
      pfds[i].revents = POLLNVAL;
      t->ready++;
      continue;
    }
    if (st.owner != t && st.owner != nullptr && st.owner->fds != nullptr) {
      for (size_t k = 0; k < st.owner->nfds; k++) {
        if (st.owner->fds[k].fd == fd) ruleBroken("two fibers wait on one descriptor");
      }
    }
    if (st.owner != t) {
      st.owner = t;
      t->watched.push_back(fd);
    }
    // Readiness reported since the last wait took it: the caller reads, and if that finds
    // nothing after all, it waits again with nothing pending.
    if (const short got = taken(st.pending | st.lasting, pfds[i].events)) {
      pfds[i].revents = got;
      st.pending &= short(~got);
      t->ready++;
    }
  }
  if (t->ready > 0) {
    t->fds = nullptr;
    t->nfds = 0;
    return t->ready;
  }
  t->timed = timeoutMs >= 0;
  if (t->timed) {
    t->due = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    if (!t->hasTimer) {
      t->timer = timers.emplace(t->due, t);
      t->hasTimer = true;
    } else if (t->timer->first > t->due) {
      moveTimer(t);
    }
  }
  t->parked = true;
  switchToLoop(t);
  t->fds = nullptr;
  t->nfds = 0;
  return t->ready;
}

void Loop::Impl::wake(Task* t) {
  t->timed = false;  // its entry stays, for the next wait
  t->parked = false;  // whatever else it waited on is for its next wait
  ready.push_back(t);
}

void Loop::Impl::dispatch(const epoll_event& ev) {
  const int fd = int(uint32_t(ev.data.u64));
  if (size_t(fd) >= fds.size()) return;
  FdState& st = fds[size_t(fd)];
  st.pending |= pollFlags(ev.events);
  st.lasting |= lastingFlags(ev.events);
  Task* t = st.owner;
  if (t == nullptr || !t->parked) return;  // pending until its next wait
  for (size_t i = 0; i < t->nfds; i++) {
    pollfd& p = t->fds[i];
    if (p.fd != fd) continue;
    if (const short got = taken(st.pending | st.lasting, p.events)) {
      if (p.revents == 0) t->ready++;
      p.revents |= got;
      st.pending &= short(~got);
    }
  }
  if (t->ready > 0) wake(t);
}

void Loop::Impl::expireTimers() {
  const auto now = SteadyClock::now();
  while (!timers.empty() && timers.begin()->first <= now) {
    Task* t = timers.begin()->second;
    if (t->timed && t->due <= now) wake(t);
    if (t->timed) {
      moveTimer(t);  // a later wait's time-out
    } else {
      timers.erase(t->timer);
      t->hasTimer = false;
    }
  }
}

void Loop::Impl::moveTimer(Task* t) {
  auto node = timers.extract(t->timer);
  node.key() = t->due;
  t->timer = timers.insert(std::move(node));
}

// Due Timers run in the order of their times; one armed again for a time already passed
// runs at the next turn, after the fibers it made ready.
void Loop::Impl::runDueTimers() {
  const auto now = SteadyClock::now();
  auto& entries = timerQueue->entries;
  std::vector<std::shared_ptr<Timer::State>> due;
  while (!entries.empty() && entries.begin()->first <= now) {
    due.push_back(std::move(entries.begin()->second));
    entries.erase(entries.begin());
    due.back()->armed = false;
  }
  for (auto& state : due) {
    std::lock_guard lk(state->running);
    if (state->cancelled.load(std::memory_order_acquire) || !state->fn) continue;
    tRunningTimer = state.get();
    state->fn();
    tRunningTimer = nullptr;
    if (tHeldLocks != 0) ruleBroken("a loop timer returns holding a lock");
    if (state->cancelled.load(std::memory_order_acquire)) state->fn = nullptr;
  }
}

SteadyClock::time_point Loop::Impl::nextDue() const {
  auto due = SteadyClock::time_point::max();
  if (!timers.empty()) due = timers.begin()->first;
  const auto& entries = timerQueue->entries;
  if (!entries.empty() && entries.begin()->first < due) due = entries.begin()->first;
  return due;
}

int Loop::Impl::epollTimeout() const {
  if (!ready.empty()) return 0;
  const auto due = nextDue();
  if (due == SteadyClock::time_point::max()) return -1;
  return TimeoutUntil(due);
}

// With a gathering time, a loop that finds nothing to do sleeps that long before it asks
// epoll again (sooner when a timer is due), so that one wake-up of the thread takes what
// many descriptors reported meanwhile: on a busy loop the wake-ups, each a context switch,
// cost more than all else. Without one, it waits in epoll for the first report.
int Loop::Impl::waitForEvents(epoll_event* events, int max) {
  if (gather.count() > 0 && ready.empty()) {
    int n = ::epoll_wait(epfd, events, max, 0);
    if (n != 0) return n;
    auto until = SteadyClock::now() + gather;
    if (const auto due = nextDue(); due < until) until = due;
    const auto left = until - SteadyClock::now();
    if (left > SteadyClock::duration::zero()) {
      const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
      ::nanosleep(&ts, nullptr);
    }
    n = ::epoll_wait(epfd, events, max, 0);
    if (n != 0) return n;
  }
  return ::epoll_wait(epfd, events, max, epollTimeout());
}

void Loop::Impl::run() {
#if PACELENS_FIBER_TSAN
  tsanLoopFiber = __tsan_get_current_fiber();
#endif
  // Timers left armed when the loop ends never run; what their functions hold goes here.
  struct EndTimers {
    TimerQueue& queue;
    ~EndTimers() {
      queue.ended = true;
      queue.entries.clear();
    }
  } endTimers{*timerQueue};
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
    const int n = waitForEvents(events, 128);
    for (int i = 0; i < n; i++) {
      if (events[i].data.u64 == ~uint64_t(0)) {
        uint64_t count;
        (void)!::read(wakeFd, &count, sizeof count);
        continue;
      }
      dispatch(events[i]);
    }
    expireTimers();
    runDueTimers();
  }
}

Loop::Loop(size_t stackSize, std::chrono::microseconds gather) : impl_(std::make_unique<Impl>()) {
  impl_->stackSize = stackSize;
  impl_->gather = gather;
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
  impl_->timerQueue->thread = impl_->thread.get_id();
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

void Forget(int fd) {
  if (fd < 0) return;
  if (std::atomic<uint32_t>* slot = epochSlot(fd)) slot->fetch_add(1, std::memory_order_acq_rel);
  // On a fiber, its loop forgets the descriptor now; another loop sees the epoch move.
  if (Task* t = tCurrent) {
    Loop::Impl* loop = t->loop;
    if (size_t(fd) < loop->fds.size() && loop->fds[size_t(fd)].registered) {
      loop->fds[size_t(fd)].registered = false;
      loop->fds[size_t(fd)].pending = 0;
      loop->fds[size_t(fd)].lasting = 0;
      ::epoll_ctl(loop->epfd, EPOLL_CTL_DEL, fd, nullptr);
    }
  }
}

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
  if (t == nullptr && tRunningTimer != nullptr && timeoutMs != 0) ruleBroken("a loop timer waits");
  if (t == nullptr || timeoutMs == 0) return ::poll(fds, n, timeoutMs);
  return t->loop->park(t, fds, n, timeoutMs);
}

void SleepFor(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return;
  if (tCurrent == nullptr) {
    if (tRunningTimer != nullptr) ruleBroken("a loop timer waits");
    std::this_thread::sleep_for(d);
    return;
  }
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
  if (tCurrent != nullptr || tRunningTimer != nullptr) {
    std::fprintf(stderr, "fiber: %s would block every fiber of the loop\n", what);
    std::abort();
  }
}

Timer Timer::OnThisLoop(std::function<void()> fn) {
  Timer timer;
  Task* t = tCurrent;
  if (t == nullptr) return timer;
  timer.state_ = std::make_shared<State>();
  timer.state_->queue = t->loop->timerQueue;
  timer.state_->fn = std::move(fn);
  return timer;
}

Timer::~Timer() { Cancel(); }

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Timer::ArmAt(Time when) {
  State* s = state_.get();
  if (s == nullptr || s->cancelled.load(std::memory_order_acquire)) return;
  if (s->queue->ended) return;
  if (!s->queue->onLoopThread()) ruleBroken("a loop timer is armed off its loop");
  s->disarm();
  s->entry = s->queue->entries.emplace(when, state_);
  s->armed = true;
}

void Timer::Cancel() {
  std::shared_ptr<State> s = std::move(state_);
  if (!s) return;
  if (s->queue->onLoopThread()) {
    // fn runs on this thread: it is not running now, or this is fn itself.
    s->cancelled = true;
    s->disarm();
    if (tRunningTimer != s.get()) s->fn = nullptr;
    return;
  }
  // Another thread: wait for a run in progress; the loop drops the entry when it is due.
  std::lock_guard lk(s->running);
  s->cancelled = true;
  s->fn = nullptr;
}

size_t LoopsFor(size_t tasks, size_t perLoop) {
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    cores = std::min(cores, size_t(std::max(1, CPU_COUNT(&allowed))));
  }
  return std::clamp<size_t>((tasks + perLoop - 1) / std::max<size_t>(1, perLoop), 1, cores);
}

}  // namespace pacelens::fiber
