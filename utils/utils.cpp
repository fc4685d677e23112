/*
 * Small helpers for sizes, text, digests and random strings, and a periodic timer. The random
 * functions share one generator behind a mutex, so any thread may call them. Each timer runs its
 * callback on a thread of its own and shares a stop flag with its handle; destroying or
 * overwriting the handle sets the flag and waits for the thread, unless that thread is the caller.
 */
#include "utils/utils.h"

#include <openssl/evp.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

namespace pacelens {

std::string ByteSize(uint64_t bytes) {
  if (bytes == 0) return "0B";
  struct Unit {
    int shift;
    char letter;
  };
  static constexpr Unit kUnits[] = {{60, 'E'}, {50, 'P'}, {40, 'T'}, {30, 'G'},
                                    {20, 'M'}, {10, 'K'}, {0, 'B'}};
  // The unit is chosen before rounding, so 2^20-1 prints as 1024K rather than 1M.
  for (const Unit& unit : kUnits) {
    if (bytes >= (uint64_t{1} << unit.shift)) {
      double value =
          static_cast<double>(bytes) * (1.0 / static_cast<double>(uint64_t{1} << unit.shift));
      char buf[64];
      int len = std::snprintf(buf, sizeof buf, "%.1f", value);
      std::string text(buf, static_cast<size_t>(len));
      // Whole values lose their fraction: 1536 prints as "1.5K", 2048 as "2K".
      if (text.size() >= 2 && text.compare(text.size() - 2, 2, ".0") == 0)
        text.resize(text.size() - 2);
      text.push_back(unit.letter);
      return text;
    }
  }
  return "0B";  // not reached
}

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string MD5(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

namespace {

struct Generator {
  std::mutex mutex;
  std::mt19937_64 engine;
  Generator() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    engine.seed(static_cast<uint64_t>(ns));
  }
};

Generator& generator() {
  static Generator gen;
  return gen;
}

// Seed at start-up, before main runs, as the rest of the program expects.
[[maybe_unused]] const bool kSeeded = (generator(), true);

}  // namespace

int64_t Int63() {
  Generator& gen = generator();
  std::lock_guard<std::mutex> lock(gen.mutex);
  // The shift drops one of 64 bits, so the result is never negative.
  return static_cast<int64_t>(gen.engine() >> 1);
}

std::string RandStringBytesMaskImpr(int64_t n) {
  static constexpr std::string_view kLetters = "0123456789abcdefghijklmnopqrstuvwxyz";
  constexpr int kIdxBits = 6;
  constexpr int64_t kIdxMask = (1 << kIdxBits) - 1;
  constexpr int kIdxMax = 63 / kIdxBits;  // groups of 6 bits in one 63-bit draw
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  int64_t cache = Int63();
  int remain = kIdxMax;
  for (int64_t i = n - 1; i >= 0;) {
    if (remain == 0) {
      cache = Int63();
      remain = kIdxMax;
    }
    int64_t idx = cache & kIdxMask;
    // Six bits give 0 to 63 but there are 36 letters: 10 picks 'a', while 40 is thrown away and
    // the same position tried again. Wrapping it round instead would favour some letters.
    if (idx < static_cast<int64_t>(kLetters.size())) {
      out[static_cast<size_t>(i)] = kLetters[static_cast<size_t>(idx)];
      --i;
    }
    cache >>= kIdxBits;
    --remain;
  }
  return out;
}

struct Timer::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;
};

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    // The old thread has to end first: assigning over a joinable std::thread terminates the
    // program.
    stopAndJoin();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Timer::~Timer() { stopAndJoin(); }

void Timer::Send(uint8_t) { Close(); }

// Only asks for the stop: a callback already running goes on after this returns. Does nothing on
// an empty or moved-from handle.
void Timer::Close() {
  if (!state_) return;
  {
    // Set under the mutex, so the thread can't miss the wake-up between testing the flag and going
    // to sleep.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopped = true;
  }
  state_->cv.notify_all();
}

void Timer::stopAndJoin() {
  Close();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The callback destroys its own handle: the thread holds its own copies of the
    // state and the callback and touches nothing else once the callback returns.
    thread_.detach();
  } else {
    thread_.join();
  }
}

// The first call comes one period after the thread starts, not at once. The clock is held by
// reference and read again after each callback, so it must outlive the thread, even a detached
// one.
Timer StartTimer(std::chrono::nanoseconds period, std::function<void()> callback, Clock& clock) {
  Timer timer;
  timer.state_ = std::make_shared<Timer::State>();
  // Step divides in the catch-up below, so the period mustn't be zero.
  if (period <= std::chrono::nanoseconds::zero()) period = std::chrono::nanoseconds(1);
  const auto step = std::chrono::duration_cast<Clock::duration>(period);
  timer.thread_ = std::thread([state = timer.state_, step, &clock, callback = std::move(callback)] {
    // Ticks are scheduled at start + k*period. A tick that falls while the callback
    // runs waits (one at most); the ones after it are dropped.
    Clock::time_point next = clock.Now() + step;
    bool pending = false;
    std::unique_lock<std::mutex> lock(state->mutex);
    while (true) {
      if (pending) {
        // A pending tick skips the wait and its test of the flag, so the flag is tested here.
        if (state->stopped) return;
        pending = false;
      } else {
        if (clock.WaitUntil(lock, state->cv, next, [&] { return state->stopped; })) return;
        next += step;
      }
      // Released so that the callback may call Close, which takes the same mutex.
      lock.unlock();
      callback();
      Clock::time_point now = clock.Now();
      // With a step of 10, next at 20 and now at 47, the ticks at 20, 30 and 40 become one
      // immediate call, and next moves by (27 / 10 + 1) * 10 to 50, still on the original grid.
      if (next <= now) {
        pending = true;
        next += ((now - next) / step + 1) * step;
      }
      lock.lock();
    }
  });
  return timer;
}

}  // namespace pacelens
