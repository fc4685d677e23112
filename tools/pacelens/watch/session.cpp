#include "tools/pacelens/watch/session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "utils/log/log.h"

namespace pacelens::watch {

namespace {

double seconds(PlayClock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

StreamSession::StreamSession(std::string url, std::string shown, SessionSettings settings,
                             std::shared_ptr<metrics::StreamMetrics> metrics)
    : url_(std::move(url)),
      shown_(std::move(shown)),
      settings_(std::move(settings)),
      metrics_(std::move(metrics)) {
  (void)ParseTarget(url_, target_);  // once: the watch list let only URLs we play through
  counter_.session = this;
  if (metrics_) metricsSink_.emplace(*metrics_);
  stateSince_ = lastTake_ = PlayClock::now();
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

StreamSession::~StreamSession() {
  Stop();
  Join();
  if (wakeFd_ >= 0) {
    fiber::Forget(wakeFd_);
    ::close(wakeFd_);
  }
}

void StreamSession::Start(fiber::Loop& loop) {
  fiber_ = loop.Spawn([this] { run(); });
}

void StreamSession::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  if (play_) play_->Interrupt();
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void StreamSession::Join() {
  if (fiber_.joinable()) fiber_.Join();
}

void StreamSession::waitUntil(PlayClock::time_point until) {
  while (!stopping()) {
    const int timeout = fiber::TimeoutUntil(until);
    if (timeout == 0) return;
    pollfd p{wakeFd_, POLLIN, 0};
    fiber::Poll(&p, 1, timeout);
  }
}

bool StreamSession::stopping() {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

void StreamSession::setState(StreamState state, std::string reason, PlayClock::time_point at) {
  std::lock_guard<std::mutex> lock(mu_);
  if (state != state_) stateSince_ = at;
  state_ = state;
  reason_ = std::move(reason);
}

StreamSnapshot StreamSession::Take(PlayClock::time_point now) {
  StreamSnapshot s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    s.state = state_;
    s.reason = reason_;
    s.stateForS = seconds(now - stateSince_);
    // An interval that began before the stream came up counts from then.
    const PlayClock::time_point from =
        state_ == StreamState::kUp && stateSince_ > lastTake_ ? stateSince_ : lastTake_;
    s.intervalS = seconds(now - from);
    lastTake_ = now;
  }
  s.videoFrames = videoFrames_.exchange(0);
  s.audioFrames = audioFrames_.exchange(0);
  s.bytes = bytes_.exchange(0);
  if (hasLag_.load()) s.lagMs = lagMs_.load();
  s.stalls = stalls_.load();
  return s;
}

void StreamSession::Counter::packet(const analysis::PacketEvent& e) {
  const bool video = e.type == "video";
  if (!video && e.type != "audio") return;
  session->bytes_.fetch_add(e.size, std::memory_order_relaxed);
  if (!e.lagMs) return;  // not a coded frame
  (video ? session->videoFrames_ : session->audioFrames_).fetch_add(1, std::memory_order_relaxed);
  session->lagMs_.store(*e.lagMs, std::memory_order_relaxed);
  session->hasLag_.store(true, std::memory_order_relaxed);
  if (!up) {
    up = true;
    upAt = arrival;
    session->setState(StreamState::kUp, {}, upAt);
    log::Info("%s", WentUpLine(session->shown_, seconds(upAt - start)));
    session->reported_ = true;
  }
}

void StreamSession::Counter::stall(const analysis::StallEvent&) {
  session->stalls_.fetch_add(1, std::memory_order_relaxed);
}

void StreamSession::run() {
  Backoff backoff(settings_.backoff, settings_.random);
  PlaySettings settings;
  settings.play = settings_.play;
  settings.analysis = settings_.analysis;
  settings.transportLines = false;  // the watch writes its own
  std::vector<PlaySink*> sinks{&counter_};
  if (metricsSink_) sinks.push_back(&*metricsSink_);
  while (!stopping()) {
    counter_.start = PlayClock::now();
    counter_.up = false;
    PlaySession play(target_, settings, sinks, counter_.start);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) break;
      play_ = &play;
    }
    PlayResult result = play.Run();
    {
      std::lock_guard<std::mutex> lock(mu_);
      play_ = nullptr;
    }
    if (stopping()) break;

    const bool up = counter_.up;
    const bool endedByServer = result.end.reason == EndReason::kEndedByServer;
    const std::string reason(EndLabel(result.end));
    const auto upFor = std::chrono::duration_cast<std::chrono::milliseconds>(
        up ? result.endedAt - counter_.upAt : PlayClock::duration::zero());
    const std::chrono::milliseconds wait = backoff.next(upFor);
    play.Finish(result);  // the metrics: down, and the failure by its reason
    setState(StreamState::kDown, reason, result.endedAt);
    // Only a change is written: a stream that keeps failing says so once.
    if (up || !reported_) {
      const std::string error =
          endedByServer ? std::string() : ShownError(result.err.text(), url_, shown_);
      log::Error("%s", WentDownLine(shown_, reason, wait, error));
      reported_ = true;
    }
    waitUntil(result.endedAt + wait);
  }
}

}  // namespace pacelens::watch
