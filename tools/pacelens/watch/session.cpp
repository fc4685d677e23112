#include "tools/pacelens/watch/session.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include "utils/log/log.h"
#include "utils/utils.h"

namespace pacelens::watch {

namespace {

double seconds(PlayClock::duration d) { return std::chrono::duration<double>(d).count(); }
double millis(PlayClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

std::string EndReasonOf(const Player& player) {
  if (player.endReason() == EndReason::kEndedByServer) return "ended";
  return ErrorKindName(player.endFacts().err.kind());
}

StreamSession::StreamSession(std::string url, std::string shown, SessionSettings settings,
                             std::shared_ptr<metrics::StreamMetrics> metrics)
    : url_(std::move(url)),
      shown_(std::move(shown)),
      settings_(std::move(settings)),
      metrics_(std::move(metrics)) {
  target_.url = url_;
  if (auto parsed = boost::urls::parse_uri_reference(url_)) {
    target_.scheme = ToLowerAscii(parsed->scheme());
    target_.host = std::string(parsed->host_address());
  }
  settings_.analysis.rtmp = target_.scheme == "rtmp" || target_.scheme == "rtmps";
  counter_.session = this;
  stateSince_ = lastTake_ = PlayClock::now();
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

StreamSession::~StreamSession() {
  Stop();
  Join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void StreamSession::Start(fiber::Loop* loop) {
  if (loop != nullptr) {
    fiber_ = loop->Spawn([this] { run(); });
  } else {
    thread_ = std::thread([this] { run(); });
  }
}

void StreamSession::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  if (player_) player_->Interrupt();
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void StreamSession::Join() {
  if (fiber_.joinable()) fiber_.Join();
  if (thread_.joinable()) thread_.join();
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
  if (video || e.type == "audio") {
    session->bytes_.fetch_add(e.size, std::memory_order_relaxed);
    if (e.lagMs) {  // a coded frame
      framed = true;
      (video ? session->videoFrames_ : session->audioFrames_)
          .fetch_add(1, std::memory_order_relaxed);
      session->lagMs_.store(*e.lagMs, std::memory_order_relaxed);
      session->hasLag_.store(true, std::memory_order_relaxed);
      // The time to the first frame as --fail-on and a single play's metrics take it:
      // the first video keyframe, from the start of the attempt.
      if (video && e.keyframe && !keyframed) {
        keyframed = true;
        if (session->metrics_) session->metrics_->ttff(e.arrivalMs / 1000);
      }
    }
  }
  if (session->metrics_) session->metrics_->packet(e);
}

void StreamSession::Counter::rate(const analysis::RateEvent& e) {
  if (session->metrics_) session->metrics_->rate(e);
}

void StreamSession::Counter::stall(const analysis::StallEvent& e) {
  session->stalls_.fetch_add(1, std::memory_order_relaxed);
  if (session->metrics_) session->metrics_->stall(e);
}

void StreamSession::Counter::anomaly(const analysis::AnomalyEvent& e) {
  if (session->metrics_) session->metrics_->anomaly(e);
}

void StreamSession::run() {
  Backoff backoff(settings_.backoff, settings_.random);
  bool reported = false;  // a went up or went down line was written
  while (!stopping()) {
    const PlayClock::time_point start = PlayClock::now();
    if (metrics_) metrics_->connecting();
    std::unique_ptr<Player> player = NewPlayer(target_, settings_.play, nullptr);
    if (!player) return;  // the watch list lets only schemes we play through
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) break;
      player_ = player.get();
    }
    counter_.framed = counter_.keyframed = false;
    analysis::Analysis analysis(settings_.analysis, &counter_);
    bool up = false;
    PlayClock::time_point upAt{};
    Error err;
    {
      log::ThreadMute mute;  // the transports' own lines: the watch writes its own
      err = player->Open();
    }
    TimedPacket packet;
    while (!err) {
      {
        log::ThreadMute mute;
        err = player->Next(packet);
      }
      if (err) break;
      analysis.packet(packet.pkt, millis(packet.arrival - start));
      if (!up && counter_.framed) {
        up = true;
        upAt = packet.arrival;
        setState(StreamState::kUp, {}, upAt);
        if (metrics_) metrics_->setUp(true);
        log::Info("%s", WentUpLine(shown_, seconds(upAt - start)));
        reported = true;
      }
    }
    {
      log::ThreadMute mute;
      player->Close();
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      player_ = nullptr;
    }
    if (stopping()) break;

    const PlayClock::time_point end = PlayClock::now();
    const std::string reason = EndReasonOf(*player);
    analysis.finish(millis(end - start), reason != "ended");
    const auto upFor = std::chrono::duration_cast<std::chrono::milliseconds>(
        up ? end - upAt : PlayClock::duration::zero());
    const std::chrono::milliseconds wait = backoff.next(upFor);
    if (metrics_) {
      metrics_->failed(reason);
      metrics_->setUp(false);
    }
    setState(StreamState::kDown, reason, end);
    // Only a change is written: a stream that keeps failing says so once.
    if (up || !reported) {
      const std::string error = reason == "ended"
                                    ? std::string()
                                    : ShownError(player->endFacts().err.text(), url_, shown_);
      log::Error("%s", WentDownLine(shown_, reason, wait, error));
      reported = true;
    }
    player.reset();
    waitUntil(end + wait);
  }
}

}  // namespace pacelens::watch
