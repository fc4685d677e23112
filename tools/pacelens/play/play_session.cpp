/*
 * Runs one stream from its target to a typed end and spreads what arrives over a list of sinks. In
 * one loop the player fills a packet, the packet is parsed into a reused frame, the sinks see that
 * frame, then the analysis takes it and its events go back to the same sinks through the fan. The
 * player's phases reach the analysis by way of the observer. Interrupt and End meet the loop only
 * through the player pointer and two flags, all under one mutex.
 */
#include "tools/pacelens/play/play_session.h"

#include <algorithm>

#include "utils/clock.h"
#include "utils/log/log.h"

namespace pacelens {

namespace {

// The phase as the analysis's events name it: "resolve", ..., "play_start".
const char* phaseKey(Phase phase) {
  return phase == Phase::kPlayStart ? "play_start" : PhaseName(phase);
}

// Mutes this thread's lines for its life, when asked to.
class Quiet {
 public:
  explicit Quiet(bool on) : on_(on) {
    if (on_) was_ = log::ExchangeThreadMute(true);
  }
  ~Quiet() {
    // Puts back the earlier state rather than false, so a thread that was already muted stays
    // muted.
    if (on_) log::ExchangeThreadMute(was_);
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  bool on_;
  bool was_ = false;
};

}  // namespace

PlaySession::PlaySession(std::string_view url, PlaySettings settings, std::vector<PlaySink*> sinks,
                         PlayClock::time_point start)
    : settings_(std::move(settings)), sinks_(std::move(sinks)), start_(start) {
  // Must come before init, which reads the transport found here. A parse error is only kept; Run
  // logs and returns it.
  parseErr_ = ParseTarget(url, target_);
  init();
}

PlaySession::PlaySession(PlayTarget target, PlaySettings settings, std::vector<PlaySink*> sinks,
                         PlayClock::time_point start)
    : target_(std::move(target)),
      settings_(std::move(settings)),
      sinks_(std::move(sinks)),
      start_(start) {
  init();
}

void PlaySession::init() {
  // Set before the analysis is built, since that takes these settings.
  if (target_.transport) settings_.analysis.wrap = target_.transport->wrap;
  observer_.session = this;
  fan_.sinks = &sinks_;
  if (settings_.analyse) analysis_.emplace(settings_.analysis, &fan_);
}

double PlaySession::ms(PlayClock::time_point t) const {
  return std::chrono::duration<double, std::milli>(t - start_).count();
}

uint64_t PlaySession::realtimeAt(PlayClock::time_point arrival) const {
  const auto ago =
      std::chrono::duration_cast<std::chrono::microseconds>(PlayClock::now() - arrival);
  // An arrival 3 ms ago takes 3000 off the wall clock. A negative age counts as 0, as the unsigned
  // cast would turn it into a huge number.
  return RealtimeMicros() - uint64_t(std::max<int64_t>(0, ago.count()));
}

PlayResult PlaySession::Run() {
  PlayResult result;
  if (parseErr_) {
    Quiet quiet(!settings_.transportLines);
    log::Error("url parse error, %s", parseErr_.text());
    result.err = parseErr_;
  } else if (!target_.transport) {
    Quiet quiet(!settings_.transportLines);
    result.err = Errorf(ErrorKind::kUrl, "unsupported scheme \"%s\", the supported schemes are %s",
                        target_.scheme, kSupportedSchemes);
    log::Error("%s", result.err);
  } else {
    result = play();
  }
  if (!target_.transport) result.end = {EndReason::kCouldNotStart, ErrorKind::kUrl};
  result.endedAt = PlayClock::now();
  // Reached also when no player was made, so the summary is filled whenever the analysis is on.
  if (analysis_) {
    analysis_->finish(ms(result.endedAt), result.end.reason != EndReason::kEndedByServer);
    result.summary = analysis_->summary();
  }
  return result;
}

PlayResult PlaySession::play() {
  std::unique_ptr<Player> player = NewPlayer(target_, settings_.play, &observer_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    player_ = player.get();
    // An Interrupt or End that came earlier found no player and left only its flags, so it is
    // handed over here. A later one finds player_ set; the shared lock leaves no gap between the
    // two.
    if (interrupted_) endAsLimit_ ? player->End() : player->Interrupt();  // Open fails at once
  }
  // The transports' own lines, unless muted; the sinks' lines are theirs to write.
  const bool mute = !settings_.transportLines;
  for (PlaySink* s : sinks_) s->opening(target_);
  bool limit = false;
  Error err;
  {
    Quiet quiet(mute);
    err = player->Open();
  }
  if (!err) {
    for (PlaySink* s : sinks_) s->playing();
    TimedPacket packet;
    while (true) {
      {
        Quiet quiet(mute);
        if (player->Next(packet)) break;
      }
      ParseFrame(packet.pkt, frame_);
      for (PlaySink* s : sinks_) s->frame(frame_, packet.arrival);
      if (analysis_) {
        analysis_->packet(frame_, ms(packet.arrival), frame_.mark ? realtimeAt(packet.arrival) : 0);
      }
      // Checked after delivery: with a count of 3 the third message still reaches the sinks and
      // the analysis.
      if (counted(frame_)) {
        limit = true;
        break;
      }
    }
    for (PlaySink* s : sinks_) s->ended();
  }
  {
    Quiet quiet(mute);
    player->Close();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared under the lock before the player is destroyed on return, so a late Interrupt cannot
    // call into a dead object.
    player_ = nullptr;
  }
  PlayResult result;
  result.err = player->endFacts().err;
  result.end = player->end();
  // The player knows nothing of the count, so its own view of the end is replaced.
  if (limit) result.end = {EndReason::kLimitReached, ErrorKind::kOther};
  return result;
}

bool PlaySession::counted(const MediaFrame& frame) {
  if (settings_.count <= 0) return false;
  if ((frame.audio() && !settings_.analysis.ignoreAudio) ||
      (frame.video() && !settings_.analysis.ignoreVideo)) {
    // With a count of 2, audio, metadata, video gives 1, 1, 2 and stops at the video.
    return ++messages_ >= settings_.count;
  }
  return false;
}

void PlaySession::Finish(const PlayResult& result) {
  for (PlaySink* s : sinks_) s->finish(result);
}

void PlaySession::Interrupt() {
  std::lock_guard<std::mutex> lock(mu_);
  interrupted_ = true;
  if (player_) player_->Interrupt();
}

void PlaySession::End() {
  std::lock_guard<std::mutex> lock(mu_);
  // Both flags are set even without a player, so that play picks End over Interrupt once it has
  // one.
  interrupted_ = endAsLimit_ = true;
  if (player_) player_->End();
}

void PlaySession::Observer::onPhase(Phase phase, PlayClock::time_point at) {
  if (session->analysis_) session->analysis_->phase(phaseKey(phase), session->ms(at));
}

void PlaySession::Observer::onWait() {
  for (PlaySink* s : session->sinks_) s->flush();
}

// The pointer leads to the session's own list, so sinks added after construction get the events
// too.
void PlaySession::Fan::phase(std::string_view n, double at) {
  for (PlaySink* s : *sinks) s->phase(n, at);
}
void PlaySession::Fan::packet(const analysis::PacketEvent& e) {
  for (PlaySink* s : *sinks) s->packet(e);
}
void PlaySession::Fan::rate(const analysis::RateEvent& e) {
  for (PlaySink* s : *sinks) s->rate(e);
}
void PlaySession::Fan::stall(const analysis::StallEvent& e) {
  for (PlaySink* s : *sinks) s->stall(e);
}
void PlaySession::Fan::dtsOffset(const analysis::DtsOffsetEvent& e) {
  for (PlaySink* s : *sinks) s->dtsOffset(e);
}

void PlaySession::Fan::anomaly(const analysis::AnomalyEvent& e) {
  for (PlaySink* s : *sinks) s->anomaly(e);
}

}  // namespace pacelens
