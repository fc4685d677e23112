// The run of --compare: every URL played at once through the play core, all fibers of
// one loop, and each coded frame handed to the matcher of its pair (the reference's to
// every pair). It ends at its duration, at Stop, or once the reference has ended and the
// others have caught up with it (or had their grace: twice their largest delay and a
// second, at most 10 s); a pair's comparison ends where the shorter of its two plays does.
//
//   compare::CompareRun run({.urls = urls, .play = settings, .duration = 10s});
//   run.play(i).AddSink(...);             // outputs, before Run
//   CompareResult r = run.Run();          // another thread: run.Stop() (a signal)
//   run.pair(1).figures();                // stream 1 against the reference
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/pacelens/compare/matcher.h"
#include "tools/pacelens/play/play_session.h"

namespace pacelens::compare {

struct CompareArgs {
  std::vector<std::string> urls;  // the reference first, at least two
  PlaySettings play;              // each play's (the run decides the duration)
  std::optional<std::chrono::milliseconds> duration;
  Limits limits;
  // Called on the run's loop every interval from the start while the run goes on; never
  // when unset.
  std::chrono::milliseconds interval{0};
  std::function<void(double atMs)> onInterval{};
  // Where the matcher of stream i (1...) reports; none when unset.
  std::function<Listener*(size_t i)> listenerFor{};
};

struct CompareResult {
  std::vector<PlayResult> plays;  // one per URL, in order
};

class CompareRun {
 public:
  explicit CompareRun(CompareArgs args);
  ~CompareRun();
  CompareRun(const CompareRun&) = delete;
  CompareRun& operator=(const CompareRun&) = delete;

  // Plays until the end (see above). Not on a fiber: it runs a loop. Once.
  CompareResult Run();
  // Ends the run as its duration would. Any thread, any time.
  void Stop();

  size_t plays() const { return plays_.size(); }
  PlaySession& play(size_t i) { return *plays_[i]; }
  const std::string& url(size_t i) const { return args_.urls[i]; }
  // Stream i's comparison with the reference, i >= 1.
  const Matcher& pair(size_t i) const { return *pairs_[i - 1]; }
  // Milliseconds since the start of the run.
  double ms(PlayClock::time_point t) const;

 private:
  // Each play's frames to the matchers.
  struct Feed : PlaySink {
    CompareRun* run = nullptr;
    size_t i = 0;
    void frame(const MediaFrame& frame, PlayClock::time_point arrival) override;
    void ended() override;
  };
  // The interval calls, the duration, the wait for the others once the reference ended.
  void control();
  void wake();
  void endAll();

  CompareArgs args_;
  PlayClock::time_point start_;
  std::vector<std::unique_ptr<PlaySession>> plays_;
  std::vector<std::unique_ptr<Feed>> feeds_;
  std::vector<std::unique_ptr<Matcher>> pairs_;
  std::vector<char> ended_;  // per play, on the loop
  std::atomic<bool> stopping_{false};
  int wakeFd_ = -1;
};

}  // namespace pacelens::compare
