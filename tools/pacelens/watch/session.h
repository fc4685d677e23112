// One watched stream: a fiber of a watch's loop that plays it, feeds the analysis, and
// plays it again with backoff whenever it ends or fails, until stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tools/pacelens/analysis/analysis.h"
#include "tools/pacelens/metrics/metrics.h"
#include "tools/pacelens/play/play_session.h"
#include "tools/pacelens/play/sinks.h"
#include "tools/pacelens/watch/backoff.h"
#include "tools/pacelens/watch/lines.h"
#include "utils/fiber.h"

namespace pacelens::watch {

struct SessionSettings {
  PlayOptions play;  // the opening and silence limit (--timeout)
  analysis::Settings analysis;
  BackoffSettings backoff;
  Backoff::Random random = DefaultRandom();
};

class StreamSession {
 public:
  // shown: url as it may be shown. metrics may be null (no --metrics).
  StreamSession(std::string url, std::string shown, SessionSettings settings,
                std::shared_ptr<metrics::StreamMetrics> metrics);
  // Stops and joins.
  ~StreamSession();
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  // Plays on a fiber of loop, which outlives the fiber (Join).
  void Start(fiber::Loop& loop);
  // Asks the session to end: wakes its wait between attempts and interrupts its play.
  // Any thread.
  void Stop();
  // Waits for the fiber, after Stop.
  void Join();

  // The stream since the last Take (any thread).
  StreamSnapshot Take(PlayClock::time_point now);
  const std::string& shown() const { return shown_; }

 private:
  // The events of the current play: counted for the interval line; the first coded
  // frame brings the stream up.
  struct Counter : PlaySink {
    StreamSession* session = nullptr;
    PlayClock::time_point start{};    // of the play
    PlayClock::time_point arrival{};  // of the message being handled
    bool up = false;                  // a coded frame came in this play
    PlayClock::time_point upAt{};
    void frame(const MediaFrame&, PlayClock::time_point at) override { arrival = at; }
    void packet(const analysis::PacketEvent& e) override;
    void stall(const analysis::StallEvent& e) override;
  };

  void run();
  bool stopping();
  // Waits until the backoff ends or Stop.
  void waitUntil(PlayClock::time_point until);
  void setState(StreamState state, std::string reason, PlayClock::time_point at);

  const std::string url_;
  const std::string shown_;
  SessionSettings settings_;
  const std::shared_ptr<metrics::StreamMetrics> metrics_;
  PlayTarget target_;
  Counter counter_;
  std::optional<MetricsSink> metricsSink_;
  bool reported_ = false;  // a went up or went down line was written (the fiber's)

  std::mutex mu_;
  int wakeFd_ = -1;                               // an eventfd: Stop wakes the backoff's wait
  bool stopping_ = false;                         // under mu_
  PlaySession* play_ = nullptr;                   // the play under way, under mu_
  StreamState state_ = StreamState::kConnecting;  // under mu_
  std::string reason_;                            // under mu_
  PlayClock::time_point stateSince_;              // under mu_
  PlayClock::time_point lastTake_;                // under mu_

  // Written by the session's fiber, read and reset by Take.
  std::atomic<int64_t> videoFrames_{0};
  std::atomic<int64_t> audioFrames_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<double> lagMs_{0};
  std::atomic<bool> hasLag_{false};
  std::atomic<int64_t> stalls_{0};

  fiber::Handle fiber_;
};

}  // namespace pacelens::watch
