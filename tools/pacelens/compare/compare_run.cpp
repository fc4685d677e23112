/*
 * Plays several streams at once and compares each with the first. Coded frames pass from a play
 * through its feed into the matchers, stamped in milliseconds since construction, while a control
 * fiber on the same loop keeps the time limits and makes the interval calls. Play fibers and Stop
 * reach that fiber through an eventfd, which cuts its sleep short. Matchers still open are
 * finished after the loop's scope closes.
 */
#include "tools/pacelens/compare/compare_run.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "utils/fiber.h"

namespace pacelens::compare {

namespace {

using namespace std::chrono_literals;

// How often the wait for the others looks whether they have caught up.
constexpr auto kCatchUpStep = 50ms;
constexpr auto kMinGrace = 1s;
constexpr auto kMaxGrace = 10s;

}  // namespace

CompareRun::CompareRun(CompareArgs args) : args_(std::move(args)), start_(PlayClock::now()) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  for (size_t i = 0; i < args_.urls.size(); ++i) {
    feeds_.push_back(std::make_unique<Feed>());
    // Feeds sit on the heap because the plays keep raw pointers to them, which must survive the
    // vector growing.
    feeds_.back()->run = this;
    feeds_.back()->i = i;
    plays_.push_back(std::make_unique<PlaySession>(
        args_.urls[i], args_.play, std::vector<PlaySink*>{feeds_.back().get()}, start_));
    if (i > 0) {
      pairs_.push_back(std::make_unique<Matcher>(args_.listenerFor ? args_.listenerFor(i) : nullptr,
                                                 args_.limits));
    }
  }
  ended_.assign(plays_.size(), 0);
}

CompareRun::~CompareRun() {
  if (wakeFd_ >= 0) {
    // Forget comes before close: once closed, the same descriptor number may be handed out again.
    fiber::Forget(wakeFd_);
    ::close(wakeFd_);
  }
}

double CompareRun::ms(PlayClock::time_point t) const {
  return std::chrono::duration<double, std::milli>(t - start_).count();
}

void CompareRun::Feed::frame(const MediaFrame& frame, PlayClock::time_point arrival) {
  const std::optional<FrameKey> key = KeyOf(frame);
  if (!key) return;
  const double at = run->ms(arrival);
  if (i == 0) {
    // A reference frame goes to every pair. With three streams, a frame of stream 2 goes to
    // pairs_[1] alone.
    for (auto& pair : run->pairs_) pair->frame(Side::kReference, *key, at);
  } else {
    run->pairs_[i - 1]->frame(Side::kThis, *key, at);
  }
}

void CompareRun::Feed::ended() {
  // Each comparison ends where the shorter of its two plays does, once the other has
  // come as far.
  if (i > 0) {
    run->pairs_[i - 1]->ended(Side::kThis);
  } else {
    for (auto& pair : run->pairs_) pair->ended(Side::kReference);
  }
}

void CompareRun::wake() {
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

// As a limit ends them: each play under way ends as limit reached, without an error line.
void CompareRun::endAll() {
  for (auto& play : plays_) play->End();
}

void CompareRun::Stop() {
  // Set before the wake, so that the control fiber finds it when it checks its loop condition.
  stopping_ = true;
  endAll();
  wake();
}

void CompareRun::control() {
  const auto never = PlayClock::time_point::max();
  // Counted from construction: with a 10 s duration and Run called 1 s later, 9 s are left.
  const PlayClock::time_point deadline = args_.duration ? start_ + *args_.duration : never;
  const bool ticking = args_.onInterval && args_.interval.count() > 0;
  PlayClock::time_point due = ticking ? start_ + args_.interval : never;
  std::optional<PlayClock::time_point> graceUntil;
  while (!stopping_) {
    if (std::all_of(ended_.begin(), ended_.end(), [](char e) { return e != 0; })) break;
    const PlayClock::time_point now = PlayClock::now();
    if (now >= deadline) break;
    for (auto& pair : pairs_) pair->tick(ms(now));
    if (ended_[0]) {
      // The others get as long as they lag, twice over, to deliver what the reference had.
      if (!graceUntil) {
        double lag = 0;
        for (auto& pair : pairs_) {
          const Figures f = pair->figures();
          if (f.delayMs) lag = std::max(lag, f.delayMs->max);
        }
        // A largest delay of 1500 ms gives 1 s + 3 s = 4 s; 6000 ms gives 13 s, cut to 10 s.
        // Without any match it is 1 s.
        const auto grace = std::chrono::duration_cast<PlayClock::duration>(
            kMinGrace + std::chrono::duration<double, std::milli>(2 * lag));
        graceUntil = now + std::min<PlayClock::duration>(grace, kMaxGrace);
      }
      bool caughtUp = true;
      for (size_t i = 1; i < plays_.size(); ++i) {
        if (!ended_[i] && !pairs_[i - 1]->finished()) caughtUp = false;
      }
      if (caughtUp || now >= *graceUntil) break;
    }
    if (now >= due) {
      args_.onInterval(ms(now));
      // Steps from the due time, not from now, so the calls don't drift. After a late pass the
      // missed ones follow one by one, with stop and deadline checked between them.
      due += args_.interval;
      continue;
    }
    PlayClock::time_point until = std::min(deadline, due);
    // A matcher that finishes doesn't write to the eventfd, so this wait has to look again by
    // itself.
    if (graceUntil) until = std::min(until, now + kCatchUpStep);
    pollfd p{wakeFd_, POLLIN, 0};
    if (fiber::Poll(&p, 1, fiber::TimeoutUntil(until)) > 0) {
      // Reading resets the counter; left unread, it would make every later Poll return at once.
      uint64_t n = 0;
      (void)!::read(wakeFd_, &n, sizeof n);
    }
  }
  endAll();
}

CompareResult CompareRun::Run() {
  CompareResult result;
  // Sized before the fibers start, so each writes its own slot and nothing reallocates.
  result.plays.resize(plays_.size());
  {
    fiber::Loop loop;
    for (size_t i = 0; i < plays_.size(); ++i) {
      loop.Spawn([&, i] {
        result.plays[i] = plays_[i]->Run();
        // A reference that never played leaves nothing to wait for.
        ended_[i] = 1;
        if (i == 0 && result.plays[0].end.reason == EndReason::kCouldNotStart) endAll();
        wake();
      });
    }
    loop.Spawn([&] { control(); });
  }
  // Counts what still waits in each pair; one that has already finished ignores the call.
  for (auto& pair : pairs_) pair->finish();
  return result;
}

}  // namespace pacelens::compare
