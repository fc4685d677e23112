// The end-to-end probe's run: the publisher and, once the server has accepted the stream,
// a play of every URL at once through the play core, all fibers of one loop. The run ends
// when the publisher does (its duration, Stop, or a failure), and the plays with it, as at
// a limit (PlaySession::End).
//
//   probe::ProbeRun run({.publish = {...}, .playUrls = urls, .play = settings});
//   ProbeResult r = run.Run();        // another thread: run.Stop() (a signal)
//   return r.exitStatus;              // 0, 1 publishing did not start, 3 it broke off
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/pacelens/play/play_session.h"
#include "tools/pacelens/probe/publisher.h"
#include "utils/fiber.h"

namespace pacelens::probe {

struct ProbeArgs {
  PublishOptions publish;
  std::vector<std::string> playUrls;
  PlaySettings play;  // each play's (its duration is the publisher's to decide)
  // The sinks of play i (of playUrls[i]), kept by the caller; none when unset.
  std::function<std::vector<PlaySink*>(size_t i)> sinksFor{};
  // Called on the run's loop every interval from the start of publishing while it goes
  // on (the text lines); never when unset.
  std::chrono::milliseconds interval{0};
  std::function<void()> onInterval{};
};

struct ProbeResult {
  PublishResult publish;
  PublishStats publishStats;
  // One per play URL, in order; a play that never started (publishing did not) ends as
  // could not start with no error.
  std::vector<PlayResult> plays;
  // From the publisher's end: 0 at its duration or a stop, 1 when publishing did not
  // start, 3 when it broke off.
  int exitStatus = 0;
};

class ProbeRun {
 public:
  explicit ProbeRun(ProbeArgs args);
  ProbeRun(const ProbeRun&) = delete;
  ProbeRun& operator=(const ProbeRun&) = delete;

  // Publishes and plays until the publisher ends. Not on a fiber: it runs a loop.
  ProbeResult Run();
  // Ends the run as its duration would. Any thread, any time.
  void Stop();
  const std::string& url(size_t i) const { return args_.playUrls[i]; }
  // The plays, one per play URL, to add sinks to before Run.
  size_t plays() const { return plays_.size(); }
  PlaySession& play(size_t i) { return *plays_[i]; }

 private:
  // Calls onInterval every interval until the publisher has ended.
  void tick();

  ProbeArgs args_;
  Publisher publisher_;
  std::vector<std::unique_ptr<PlaySession>> plays_;
  fiber::Mutex mu_;  // serialises Stop with the plays' start
  std::atomic<bool> ended_{false};
};

}  // namespace pacelens::probe
