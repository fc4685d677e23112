// One play of one stream, the core every mode runs streams through: the target parsed
// once (through the transport table), the player, each message parsed once into a
// frame, the analysis, and the sinks that take what comes out (the text report, the
// JSON lines, the page, the metrics, a watch's counts). It returns how the play ended;
// what that means for the process (an exit status, a retry) is the caller's to decide.
//
//   PlaySession play(url, settings, {&report, &json});
//   PlayResult result = play.Run();      // opens, reads until the end, closes
//   result.exitStatus = ...;             // the caller's mapping (main's)
//   play.Finish(result);                 // every sink's finish
//
// No globals and no stream of its own: it writes only through its sinks and the log
// lines of the transports (which PlaySettings can mute). Many sessions may run at once
// as fibers of one loop.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pacelens/analysis/analysis.h"
#include "tools/pacelens/frame/frame.h"
#include "tools/pacelens/player.h"
#include "tools/pacelens/transports.h"

namespace pacelens {

// How a play ended, and what it gave.
struct PlayResult {
  PlayEnd end;                    // the typed end reason and the error's kind
  Error err;                      // the error that ended it (empty at a limit)
  PlayClock::time_point endedAt;  // when it ended (the closing done)
  analysis::Summary summary;      // when the analysis ran
  int exitStatus = 0;             // set by the caller before Finish, if it has one
};

// What a sink sees of a play, in this order: opening, then for each message frame and
// the analysis's events for it (analysis::Sink), flush before every wait of the
// transport, ended once the reading is over (before the player closes), finish at the
// end. All calls come from the thread or fiber that runs the session.
class PlaySink : public analysis::Sink {
 public:
  // A player for the target was made and is about to open.
  virtual void opening(const PlayTarget& target) {}
  // Play start was reached.
  virtual void playing() {}
  // One message, parsed once, as it arrived.
  virtual void frame(const MediaFrame& frame, PlayClock::time_point arrival) {}
  // The transport is about to wait for the network: what is held back goes out now.
  virtual void flush() {}
  // The reading is over (the player is about to close).
  virtual void ended() {}
  // The end, as the caller passes it on (PlaySession::Finish).
  virtual void finish(const PlayResult& result) {}
};

struct PlaySettings {
  PlayOptions play;
  // The analysis's limits and filters (the timestamp wrap comes from the transport).
  analysis::Settings analysis;
  bool analyse = true;  // false: no analysis runs (and the sinks get no events)
  // Stop (as at a limit) after this many audio and video messages that are not
  // filtered out; 0 for no limit.
  int64_t count = 0;
  // The lines of the transports and of the URL's faults; a watch writes its own.
  bool transportLines = true;
};

class PlaySession {
 public:
  // start: the start of the run, from which the events' times count.
  PlaySession(std::string_view url, PlaySettings settings, std::vector<PlaySink*> sinks,
              PlayClock::time_point start = PlayClock::now());
  PlaySession(PlayTarget target, PlaySettings settings, std::vector<PlaySink*> sinks,
              PlayClock::time_point start = PlayClock::now());
  PlaySession(const PlaySession&) = delete;
  PlaySession& operator=(const PlaySession&) = delete;

  const PlayTarget& target() const { return target_; }
  PlayClock::time_point start() const { return start_; }
  // One more sink, before Run.
  void AddSink(PlaySink* sink) { sinks_.push_back(sink); }

  // Plays the stream to its end and closes it; the analysis is finished. Once.
  PlayResult Run();
  // Passes the end to every sink.
  void Finish(const PlayResult& result);
  // Ends the play from any thread: the play under way (or the one about to start) fails
  // promptly as interrupted.
  void Interrupt();
  // The same, as a limit ends it (Player::End): a play under way ends as limit reached,
  // without an error line.
  void End();

 private:
  // The player's phases and waits, passed on to the analysis and the sinks.
  struct Observer : PlayObserver {
    PlaySession* session = nullptr;
    void onPhase(Phase phase, PlayClock::time_point at) override;
    void onWait() override;
  };
  // The analysis's events, to every sink.
  struct Fan : analysis::Sink {
    std::vector<PlaySink*>* sinks = nullptr;
    void phase(std::string_view n, double at) override;
    void packet(const analysis::PacketEvent& e) override;
    void rate(const analysis::RateEvent& e) override;
    void stall(const analysis::StallEvent& e) override;
    void anomaly(const analysis::AnomalyEvent& e) override;
    void dtsOffset(const analysis::DtsOffsetEvent& e) override;
  };

  void init();
  double ms(PlayClock::time_point t) const;
  // The wall clock at a marked frame's arrival, for its age against the send time in the
  // mark: read now, less how long ago it arrived, rather than one offset from the start,
  // so that the wall clock's corrections (NTP slewing and steps) during a long play apply
  // here as they do on the sending host.
  uint64_t realtimeAt(PlayClock::time_point arrival) const;
  // The play itself, once the target is known to be one we play.
  PlayResult play();
  // Counts the message against --count; true once the count is reached.
  bool counted(const MediaFrame& frame);

  PlayTarget target_;
  Error parseErr_;
  PlaySettings settings_;
  std::vector<PlaySink*> sinks_;
  PlayClock::time_point start_;
  Observer observer_;
  Fan fan_;
  std::optional<analysis::Analysis> analysis_;
  MediaFrame frame_;
  int64_t messages_ = 0;

  std::mutex mu_;  // guards player_ and interrupted_; never held across a wait
  Player* player_ = nullptr;
  bool interrupted_ = false;
  bool endAsLimit_ = false;
};

}  // namespace pacelens
