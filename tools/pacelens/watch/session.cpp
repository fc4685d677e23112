/*
 * Keeps a stream going on one fiber: attempt, report how it ended, back off and try again until
 * Stop. A derived class supplies attempt, which registers an interrupt hook while it blocks and
 * reports frames and the first sign of life through the Count methods and WentUp. The lock covers
 * the state, the stop flag and the hook; the counts are atomics that Take drains once per
 * interval.
 */
#include "tools/pacelens/watch/session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "utils/log/log.h"

namespace pacelens::watch {

namespace {

double seconds(PlayClock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Session::Session(std::string url, std::string shown, const SessionSettings& settings)
    : url_(std::move(url)),
      shown_(std::move(shown)),
      backoff_(settings.backoff),
      random_(settings.random) {
  stateSince_ = lastTake_ = PlayClock::now();
  // Nothing here reads it back, so after Stop has written to it, it stays readable and a later
  // Poll returns at once.
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Session::~Session() {
  Stop();
  Join();
  if (wakeFd_ >= 0) {
    // Done while the number is still ours: once closed, the system may give it to another
    // descriptor.
    fiber::Forget(wakeFd_);
    ::close(wakeFd_);
  }
}

void Session::Start(fiber::Loop& loop) {
  fiber_ = loop.Spawn([this] { run(); });
}

// The hook is called with the lock held, so NotInterruptible cannot return, nor the hook's target
// be destroyed, in the middle of the call. For the same reason a hook must not call back into
// methods that take the lock.
void Session::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  if (interrupt_) interrupt_();
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void Session::Join() {
  if (fiber_.joinable()) fiber_.Join();
}

// Checking the flag and storing the hook under one lock leaves no gap: either Stop finds the hook,
// or this returns false and the attempt must not run.
bool Session::Interruptible(std::function<void()> interrupt) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return false;
  interrupt_ = std::move(interrupt);
  return true;
}

void Session::NotInterruptible() {
  std::lock_guard<std::mutex> lock(mu_);
  interrupt_ = nullptr;
}

void Session::waitUntil(PlayClock::time_point until) {
  // A Poll that returns early only goes round again. A Stop between this check and the Poll is not
  // missed, as the descriptor is readable by then.
  while (!stopping()) {
    const int timeout = fiber::TimeoutUntil(until);
    if (timeout == 0) return;
    pollfd p{wakeFd_, POLLIN, 0};
    fiber::Poll(&p, 1, timeout);
  }
}

bool Session::stopping() {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

void Session::setState(StreamState state, std::string reason, PlayClock::time_point at) {
  std::lock_guard<std::mutex> lock(mu_);
  // Repeated failures keep the first one's time: down at 10 s and again at 12 s reads as down for
  // 5 s at 15 s.
  if (state != state_) stateSince_ = at;
  state_ = state;
  reason_ = std::move(reason);
}

StreamSnapshot Session::Take(PlayClock::time_point now) {
  StreamSnapshot s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    s.state = state_;
    s.reason = reason_;
    s.stateForS = seconds(now - stateSince_);
    // An interval that began before the stream came up counts from then.
    const PlayClock::time_point from =
        state_ == StreamState::kUp && stateSince_ > lastTake_ ? stateSince_ : lastTake_;
    // With the last Take at 0 s, the stream up at 8 s and now at 10 s, the span is 2 s, so 50
    // frames make 25 a second and not 5.
    s.intervalS = seconds(now - from);
    lastTake_ = now;
  }
  // Read and cleared in one step, so a frame counted meanwhile falls in this interval or the next.
  // Stalls are not cleared: they are a running total.
  s.videoFrames = videoFrames_.exchange(0);
  s.audioFrames = audioFrames_.exchange(0);
  s.bytes = bytes_.exchange(0);
  if (hasLag_.load()) s.lagMs = lagMs_.load();
  s.stalls = stalls_.load();
  return s;
}

void Session::WentUp(PlayClock::time_point at) {
  if (up_) return;
  up_ = true;
  upAt_ = at;
  setState(StreamState::kUp, {}, at);
  log::Info("%s", WentUpLine(shown_, seconds(at - attemptStart_)));
  reported_ = true;
}

void Session::CountFrame(bool video, double lagMs) {
  (video ? videoFrames_ : audioFrames_).fetch_add(1, std::memory_order_relaxed);
  lagMs_.store(lagMs, std::memory_order_relaxed);
  hasLag_.store(true, std::memory_order_relaxed);
}

void Session::run() {
  Backoff backoff(backoff_, random_);
  while (!stopping()) {
    attemptStart_ = PlayClock::now();
    up_ = false;
    const Outcome outcome = attempt(attemptStart_);
    // After a stop the outcome may be the empty one of an attempt that was refused its hook, so it
    // is neither reported nor used for the backoff.
    if (stopping()) break;

    const std::string reason(EndLabel(outcome.end));
    const auto upFor = std::chrono::duration_cast<std::chrono::milliseconds>(
        up_ ? outcome.endedAt - upAt_ : PlayClock::duration::zero());
    const std::chrono::milliseconds wait = backoff.next(upFor);
    setState(StreamState::kDown, reason, outcome.endedAt);
    // Only a change is written: a stream that keeps failing says so once.
    if (up_ || !reported_) {
      const std::string error = outcome.end.reason == EndReason::kEndedByServer
                                    ? std::string()
                                    : ShownError(outcome.err.text(), url_, shown_);
      log::Error("%s", WentDownLine(shown_, reason, wait, error));
      reported_ = true;
    }
    // Counted from the end of the attempt, so time spent reporting does not lengthen the wait.
    waitUntil(outcome.endedAt + wait);
  }
}

// The base is built first and copies what it needs, so settings can be moved into the member after
// it and url is still whole for ParseTarget.
StreamSession::StreamSession(std::string url, std::string shown, SessionSettings settings,
                             std::shared_ptr<metrics::StreamMetrics> metrics,
                             std::vector<PlaySink*> sinks)
    : Session(url, std::move(shown), settings),
      settings_(std::move(settings)),
      metrics_(std::move(metrics)),
      sinks_(std::move(sinks)) {
  (void)ParseTarget(url, target_);  // once: the watch list let only URLs we play through
  counter_.session = this;
  if (metrics_) metricsSink_.emplace(*metrics_);
}

StreamSession::~StreamSession() {
  Stop();
  Join();
}

// A packet without a lag adds its bytes but no frame, and does not bring the stream up.
void StreamSession::Counter::packet(const analysis::PacketEvent& e) {
  const bool video = e.type == "video";
  if (!video && e.type != "audio") return;
  session->CountBytes(e.size);
  if (!e.lagMs) return;  // not a coded frame
  session->CountFrame(video, *e.lagMs);
  session->WentUp(arrival);
}

void StreamSession::Counter::stall(const analysis::StallEvent&) { session->CountStall(); }

Session::Outcome StreamSession::attempt(PlayClock::time_point start) {
  PlaySettings settings;
  settings.play = settings_.play;
  settings.analysis = settings_.analysis;
  settings.transportLines = false;  // the watch writes its own
  std::vector<PlaySink*> sinks{&counter_};
  if (metricsSink_) sinks.push_back(&*metricsSink_);
  sinks.insert(sinks.end(), sinks_.begin(), sinks_.end());
  PlaySession play(target_, settings, sinks, start);
  if (!Interruptible([&play] { play.Interrupt(); })) return {};
  PlayResult result = play.Run();
  // The hook refers to the local play, so it must be gone before this returns.
  NotInterruptible();
  if (!stopping()) play.Finish(result);  // the metrics: down, and the failure by its reason
  return {result.end, std::move(result.err), result.endedAt};
}

}  // namespace pacelens::watch
