#include "tools/pacelens/load/load_player.h"

#include "tools/pacelens/watch/lines.h"

namespace pacelens::load {

std::string PlayerUrl(std::string_view url, size_t index) {
  const std::string n = std::to_string(index);
  std::string out;
  out.reserve(url.size() + 8);
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 1 < url.size() && url[i + 1] == 'd') {
      out += n;
      ++i;
    } else {
      out += url[i];
    }
  }
  return out;
}

LoadPlayer::LoadPlayer(std::string url, std::string shown, const PlaySettings& settings,
                       metrics::LoadMetrics* metrics)
    : url_(std::move(url)), shown_(std::move(shown)), settings_(settings), metrics_(metrics) {}

LoadPlayer::~LoadPlayer() {
  Stop();
  Join();
}

void LoadPlayer::Start(fiber::Loop& loop) {
  if (metrics_) metrics_->move(-1, int(PlayerState::kConnecting));
  fiber_ = loop.Spawn([this] { run(); });
}

void LoadPlayer::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  if (play_) play_->Interrupt();
}

void LoadPlayer::Join() {
  if (fiber_.joinable()) fiber_.Join();
}

PlayerRecord LoadPlayer::record() const {
  std::lock_guard<std::mutex> lock(mu_);
  return record_;
}

std::string LoadPlayer::error() const {
  std::lock_guard<std::mutex> lock(mu_);
  return error_;
}

void LoadPlayer::setState(PlayerState state) {
  if (metrics_ && state != record_.state) metrics_->move(int(record_.state), int(state));
  record_.state = state;
}

void LoadPlayer::packet(const analysis::PacketEvent& e) {
  if (!e.lagMs || !e.firstOfMessage) return;  // not a coded frame
  const bool video = e.type == "video";
  std::lock_guard<std::mutex> lock(mu_);
  if (video) ++record_.videoFrames;
  if (!record_.played) {
    record_.played = true;
    setState(PlayerState::kPlaying);
  }
  if (video && e.keyframe && !keyframed_) {
    keyframed_ = true;
    record_.ttffMs = e.arrivalMs;
    if (metrics_) metrics_->ttff(e.arrivalMs / 1000);
  }
}

void LoadPlayer::stall(const analysis::StallEvent& e) {
  if (metrics_) metrics_->stall(e.gapMs / 1000);
  std::lock_guard<std::mutex> lock(mu_);
  ++record_.stalls;
}

void LoadPlayer::run() {
  // The player's own start: its times (ttff, play start) count from here.
  PlaySession play(url_, settings_, {this});
  {
    std::lock_guard<std::mutex> lock(mu_);
    play_ = &play;
    if (stopping_) play.Interrupt();
  }
  const PlayResult result = play.Run();
  std::lock_guard<std::mutex> lock(mu_);
  play_ = nullptr;
  const PlayerState before = record_.state;
  // The load's stop interrupts the play, which then ends as closed; a play that failed by
  // itself just before keeps its own end.
  const bool stopped = stopping_ && result.end.kind == ErrorKind::kClosed;
  Complete(record_, result.summary, result.end.reason == EndReason::kEndedByServer,
           EndLabel(result.end), stopped);
  if (metrics_ && record_.state != before) metrics_->move(int(before), int(record_.state));
  if (record_.state == PlayerState::kFailed) {
    error_ = watch::ShownError(result.err.text(), url_, shown_);
  }
}

}  // namespace pacelens::load
