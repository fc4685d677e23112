#include "tools/pacelens/player.h"

#include <string>

#include "tools/pacelens/players.h"
#include "utils/format.h"

namespace pacelens {

namespace {

// The error Next gives at the --duration limit; no line is written for it.
Error limitReached() {
  static const Error err(ErrorKind::kOther, "play duration reached");
  return err;
}

// Seconds as the user wrote them: "30", "1.5".
std::string secondsText(std::chrono::milliseconds d) {
  const int64_t ms = d.count();
  std::string text = std::to_string(ms / 1000);
  if (const int64_t rest = ms % 1000; rest != 0) {
    text += '.';
    // Adding 1000 keeps the leading zeros: 1050 ms leaves rest 50, 1050 gives "050", and the loop
    // trims "1.050" to "1.05". It stops in time because rest is not zero.
    text += std::to_string(1000 + rest).substr(1);  // three digits with leading zeros
    while (text.back() == '0') text.pop_back();
  }
  return text;
}

// The error of an Open that an Interrupt came before.
Error interruptedError() { return Error(ErrorKind::kClosed, "play interrupted"); }

// nextPhase takes the first phase here that is not done, so the order must be that of an opening.
constexpr Phase kPhases[] = {Phase::kResolve, Phase::kConnect, Phase::kTls, Phase::kHandshake,
                             Phase::kPlayStart};

}  // namespace

// By EndReason: as a person reads it, and as the JSON and the page name it.
constexpr struct {
  const char* name;
  const char* key;
} kEndReasons[] = {
    {"ended by server", "ended_by_server"},
    {"limit reached", "limit_reached"},
    {"could not start", "could_not_start"},
    {"broke off", "broke_off"},
};

// The enum value is the row index, so the rows of kEndReasons must stay in the order of EndReason.
const char* EndReasonName(EndReason reason) { return kEndReasons[size_t(reason)].name; }

const char* EndReasonKey(EndReason reason) { return kEndReasons[size_t(reason)].key; }

std::string_view EndLabel(const PlayEnd& end) {
  if (end.reason == EndReason::kEndedByServer) return "ended";
  return ErrorKindName(end.kind);
}

int ExitStatus(EndReason reason) {
  switch (reason) {
    case EndReason::kEndedByServer:
    case EndReason::kLimitReached:
      return 0;
    case EndReason::kCouldNotStart:
      return 1;
    case EndReason::kBrokeOff:
      return 3;
  }
  return 3;
}

// The order of the tests matters: a limit wins over whatever else happened, and a play that never
// started could not start even if the server said stop or closed cleanly.
EndReason ClassifyEnd(const EndFacts& facts) {
  if (facts.limitReached) return EndReason::kLimitReached;
  if (!facts.started) return EndReason::kCouldNotStart;
  // After the server said the stream stops, whatever ends the connection (silence, a
  // close, our answer hitting the closed socket) is its end.
  if (facts.serverStopped) return EndReason::kEndedByServer;
  if (isEOF(facts.err)) return EndReason::kEndedByServer;
  if (facts.err.is(ErrorKind::kPeerClosed) && facts.err.code() == 1000) {
    return EndReason::kEndedByServer;
  }
  return EndReason::kBrokeOff;
}

Error Player::Open() {
  if (interrupted_) {
    facts_.err = interruptedError();
    return facts_.err;
  }
  const PlayClock::time_point deadline = PlayClock::now() + options_.timeout;
  Error err = openUntil(deadline);
  if (err) {
    // Tested before the time-out, because an interrupted transport may report its failure in other
    // ways.
    if (interrupted_) {
      err = interruptedError();
    } else if (err.is(ErrorKind::kTimeout)) {
      err = timedOut(waitingFor(nextPhase()));
    }
    facts_.err = err;
    facts_.serverStopped = serverStopped();
    logOpenError(err);
    return err;
  }
  facts_.started = true;
  // Without a limit stopAt_ keeps its zero value, which Next reads as no limit.
  if (options_.duration.count() > 0) stopAt_ = PlayClock::now() + options_.duration;
  return {};
}

Error Player::Next(TimedPacket& packet) {
  if (facts_.limitReached) return limitReached();
  if (facts_.err) return facts_.err;
  if (interrupted_) return interruptedRead(false);
  readBegan_ = PlayClock::now();
  PlayClock::time_point deadline = readBegan_ + options_.timeout;
  const bool limited = stopAt_ != PlayClock::time_point{};
  if (limited && stopAt_ <= deadline) deadline = stopAt_;
  if (observer_ && !reportsWaits()) observer_->onWait();
  Error err = readUntil(deadline, packet.pkt);
  packet.arrival = PlayClock::now();
  if (!err) {
    if (limited && packet.arrival >= stopAt_) facts_.limitReached = true;
    return {};
  }
  facts_.serverStopped = serverStopped();
  // However the transport saw it (a closed socket, a deadline moved into the past).
  if (interrupted_) return interruptedRead(true);
  if (limited && packet.arrival >= stopAt_ && err.is(ErrorKind::kTimeout)) {
    facts_.limitReached = true;
    return limitReached();
  }
  if (err.is(ErrorKind::kTimeout)) err = timedOut("data");
  facts_.err = err;
  logReadError(err);
  return err;
}

// A read that an Interrupt or an End came before (withLine: or ended, when the
// transport's error line is written as for any failed read). An End's is a limit.
Error Player::interruptedRead(bool withLine) {
  if (endAsLimit_) {
    facts_.limitReached = true;
    return limitReached();
  }
  facts_.err = interruptedError();
  if (withLine) logReadError(facts_.err);
  return facts_.err;
}

void Player::End() {
  endAsLimit_ = true;
  Interrupt();
}

void Player::Interrupt() {
  std::lock_guard<std::mutex> lock(interruptMu_);
  // Only the first call goes on, so the callback is not run again by a repeated Interrupt.
  if (interrupted_.exchange(true)) return;
  if (interrupt_) interrupt_();
}

void Player::setInterrupt(std::function<void()> interrupt) {
  std::lock_guard<std::mutex> lock(interruptMu_);
  interrupt_ = std::move(interrupt);
  // Flag and callback are both handled under the lock, so an Interrupt either finds this callback
  // or is seen here.
  if (interrupted_ && interrupt_) interrupt_();
}

void Player::clearInterrupt() {
  // Waits for a callback that is running, so once this returns the caller may free what it used.
  std::lock_guard<std::mutex> lock(interruptMu_);
  interrupt_ = nullptr;
}

const char* Player::waitingFor(Phase phase) const {
  switch (phase) {
    case Phase::kResolve:
      return "the name lookup";
    case Phase::kConnect:
      return "the connection";
    case Phase::kTls:
      return "the TLS handshake";
    case Phase::kHandshake:
      return "the handshake";
    case Phase::kPlayStart:
      return "play start";
  }
  return "";
}

bool Player::usesPhase(Phase phase) const { return phase != Phase::kTls; }

PhaseHook Player::phaseHook() {
  return [this](Phase phase) {
    // A phase repeated by a redirect sets the same bit again, but the observer hears of it each
    // time.
    phasesDone_ |= 1 << static_cast<int>(phase);
    if (observer_) observer_->onPhase(phase, PlayClock::now());
  };
}

WaitHook Player::waitHook() {
  if (!observer_) return {};
  return [observer = observer_] { observer->onWait(); };
}

Phase Player::nextPhase() const {
  for (Phase phase : kPhases) {
    // Example: without TLS, once resolve and connect are done, kTls is skipped and kHandshake is
    // returned.
    if (usesPhase(phase) && (phasesDone_ & (1 << static_cast<int>(phase))) == 0) return phase;
  }
  return Phase::kPlayStart;
}

Error Player::timedOut(const char* what) const {
  return Errorf(ErrorKind::kTimeout, "timed out after %s s waiting for %s",
                secondsText(options_.timeout), what);
}

std::unique_ptr<Player> NewPlayer(const PlayTarget& target, const PlayOptions& options,
                                  PlayObserver* observer) {
  if (target.transport == nullptr) {
    PlayTarget found = target;
    found.transport = FindTransport(target.scheme);
    // The copy now has a transport, so the call recurses once at most.
    return found.transport ? NewPlayer(found, options, observer) : nullptr;
  }
  std::unique_ptr<Player> player = target.transport->newPlayer(target, options, observer);
  player->transport_ = target.transport;
  return player;
}

}  // namespace pacelens
