// One player interface over the four transports. A PlaySession (play/play_session.h)
// opens a player, takes packets from it until it ends, and closes it; it watches the
// play through a PlayObserver and the arrival times of the packets.
//
//   auto player = NewPlayer(target, options, &observer);
//   if (!player->Open()) {
//     TimedPacket p;
//     while (!player->Next(p)) use(p.pkt, p.arrival);
//   }
//   player->Close();
//   PlayEnd end = player->end();
//
// The transports keep their own error lines: Open and Next write them (as "rtmp play %s
// error, %s\n", "kmp ReadMessage error, %v", ...) before they return the error.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "protocol/base/base.h"
#include "tools/pacelens/transports.h"
#include "utils/error.h"
#include "utils/io.h"
#include "utils/phase.h"

namespace pacelens {

using PlayClock = std::chrono::steady_clock;

// How a play ended.
enum class EndReason {
  kEndedByServer,  // clean close, EOF or WebSocket close 1000 after playing started, or
                   // an RTMP stop or unpublish notice followed by silence or a close
  kLimitReached,   // --duration
  kCouldNotStart,  // URL, scheme, dial, TLS, HTTP status, handshake, upgrade, KMP opening,
                   // or a time-out before playing started
  kBrokeOff,       // reset, protocol error or silence after playing started
};

// "ended by server", "limit reached", "could not start", "broke off".
const char* EndReasonName(EndReason reason);
// As the JSON summary and the page name it: "ended_by_server", ... "broke_off".
const char* EndReasonKey(EndReason reason);
// 0 for an end by the server or a limit, 1 could not start, 3 broke off.
int ExitStatus(EndReason reason);

// How a play ended, as a value for whoever decides on it.
struct PlayEnd {
  EndReason reason = EndReason::kCouldNotStart;
  ErrorKind kind = ErrorKind::kOther;  // of the error that ended it; kOther at a limit
};
// The end as a watch's lines and the metrics' reason label name it: "ended" for an end
// by the server, else the kind of the error that ended it ("timeout", "http_status").
std::string_view EndLabel(const PlayEnd& end);

// What decides the end reason; filled by the player as it goes.
struct EndFacts {
  bool started = false;        // play start was reached
  bool limitReached = false;   // the --duration limit passed
  bool serverStopped = false;  // the server said the stream stops (RTMP status or command)
  Error err;                   // the error that ended the play (empty at a limit)
};
EndReason ClassifyEnd(const EndFacts& facts);

// Watches a play. Called on the thread that drives the player.
class PlayObserver {
 public:
  virtual ~PlayObserver() = default;
  // A phase of opening completed at time at (a redirect may repeat the early phases).
  virtual void onPhase(Phase phase, PlayClock::time_point at) {}
  // While playing, the transport is about to wait for the network: what it received
  // is used up. Output held back to be written in batches must go out now, or a live
  // stream's lines would wait for the next packet. Called before every such wait, and
  // possibly more often (a transport that cannot tell calls it before every read).
  virtual void onWait() {}
};

struct PlayOptions {
  // Bounds the whole opening (resolve through play start) and any silence while playing.
  // A transport's own shorter silence rule (KMP: 15 s) stays.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Ends the play cleanly this long after play start; zero for no limit.
  std::chrono::milliseconds duration{0};
};

// One packet and the time it arrived (taken as its read returned).
struct TimedPacket {
  AVPacket pkt;
  PlayClock::time_point arrival;
};

class Player {
 public:
  virtual ~Player() = default;

  // Opens the transport up to play start. On failure writes the transport's error line.
  Error Open();
  // The next packet. Fails at the end of the play: at the limit (no line written), or with
  // the error that ended it (its line written). An RTMP packet's body stays valid until
  // the next call.
  Error Next(TimedPacket& packet);
  // Ends the play: closes what was opened (with the KMP closing frame). Twice is harmless.
  virtual void Close() = 0;
  // Ends the play from another thread: a blocked Next (or one to come) fails promptly
  // with a kClosed error, and so does an Open, under way or not yet started (the
  // transport closes what it is opening). Any thread, any number of times, while the
  // player lives.
  void Interrupt();
  // The same, but the end is a limit, as --duration's: a Next under way or to come ends
  // as at the limit, without an error line (the end of a probe run). An Open still fails.
  void End();

  // What it plays over (its report label, TLS, ...); set by NewPlayer.
  const Transport& transport() const { return *transport_; }
  // Valid once Open or Next has failed.
  EndReason endReason() const { return ClassifyEnd(facts_); }
  PlayEnd end() const { return {endReason(), facts_.err.kind()}; }
  const EndFacts& endFacts() const { return facts_; }

 protected:
  Player(PlayOptions options, PlayObserver* observer) : options_(options), observer_(observer) {}

  // The transport's steps. openUntil reports phases through phaseHook() and fails with a
  // kTimeout error when the deadline passes; readUntil gives the next packet, failing with
  // a kTimeout error when nothing came by the deadline.
  virtual Error openUntil(PlayClock::time_point deadline) = 0;
  virtual Error readUntil(PlayClock::time_point deadline, AVPacket& pkt) = 0;
  // Writes the transport's line for a failed open or read.
  virtual void logOpenError(const Error& err) = 0;
  virtual void logReadError(const Error& err) = 0;
  // What the play waits for when phase is the next one, e.g. "the RTMP handshake".
  virtual const char* waitingFor(Phase phase) const;
  // The phases this transport goes through, in order (TLS only where used).
  virtual bool usesPhase(Phase phase) const;
  // True when the server has said the stream stops (RTMP).
  virtual bool serverStopped() const { return false; }

  PhaseHook phaseHook();
  // For the transport to call before each read that may wait, once playing: a transport
  // that does so says it with reportsWaits(); for the others Next calls onWait before
  // every read.
  WaitHook waitHook();
  virtual bool reportsWaits() const { return false; }
  const PlayOptions& options() const { return options_; }
  // When the running Next began (its deadline is from then): a transport that needs the
  // time left takes it from here instead of reading the clock again.
  PlayClock::time_point readBegan() const { return readBegan_; }
  // What Interrupt does to the open connection: set by the transport once it has one
  // (on the player's thread), run at once when Interrupt came first. Cleared by the
  // transport's Close before it lets the connection go, so that an Interrupt under way
  // finishes first.
  void setInterrupt(std::function<void()> interrupt);
  void clearInterrupt();
  bool interrupted() const { return interrupted_.load(); }

 private:
  Error interruptedRead(bool withLine);
  // The text of an expired limit: "timed out after 30 s waiting for the RTMP handshake".
  Error timedOut(const char* what) const;
  Phase nextPhase() const;

  friend std::unique_ptr<Player> NewPlayer(const PlayTarget&, const PlayOptions&, PlayObserver*);

  const Transport* transport_ = nullptr;  // set by NewPlayer
  PlayOptions options_;
  PlayObserver* observer_;
  EndFacts facts_;
  PlayClock::time_point readBegan_{};
  int phasesDone_ = 0;              // bit per completed phase
  PlayClock::time_point stopAt_{};  // the end of --duration, once playing
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> endAsLimit_{false};  // set before interrupted_ by End
  std::mutex interruptMu_;               // guards interrupt_ and its calls
  std::function<void()> interrupt_;
};

// The player for the target's transport (looked up from its scheme when the target has
// none). Null for a scheme we do not play.
std::unique_ptr<Player> NewPlayer(const PlayTarget& target, const PlayOptions& options,
                                  PlayObserver* observer);

}  // namespace pacelens
