// One watched stream: a fiber of the watch's loop (or a thread of its own) that plays it,
// feeds the analysis, and plays it again with backoff whenever it ends or fails, until
// stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "tools/pacelens/analysis/analysis.h"
#include "tools/pacelens/metrics/metrics.h"
#include "tools/pacelens/player.h"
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

// The reason a play ended, as the down line and the metrics' reason label name it:
// "ended" for an end by the server, else the ErrorKindName of the error that ended it.
std::string EndReasonOf(const Player& player);

class StreamSession {
 public:
  // shown: url as it may be shown. metrics may be null (no --metrics).
  StreamSession(std::string url, std::string shown, SessionSettings settings,
                std::shared_ptr<metrics::StreamMetrics> metrics);
  // Stops and joins.
  ~StreamSession();
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  // Plays on a fiber of loop, or on a thread of its own when loop is null.
  void Start(fiber::Loop* loop = nullptr);
  // Asks the session to end: wakes its wait between attempts and interrupts its play.
  // Any thread.
  void Stop();
  // Waits for the fiber or thread, after Stop.
  void Join();

  // The stream since the last Take (any thread).
  StreamSnapshot Take(PlayClock::time_point now);
  const std::string& shown() const { return shown_; }

 private:
  // The events of the current connection: counted for the interval line, and passed on
  // to the metrics.
  struct Counter : analysis::Sink {
    StreamSession* session = nullptr;
    bool framed = false;     // a coded frame came on this connection
    bool keyframed = false;  // a video keyframe came on this connection
    void packet(const analysis::PacketEvent& e) override;
    void rate(const analysis::RateEvent& e) override;
    void stall(const analysis::StallEvent& e) override;
    void anomaly(const analysis::AnomalyEvent& e) override;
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

  std::mutex mu_;
  int wakeFd_ = -1;                               // an eventfd: Stop wakes the backoff's wait
  bool stopping_ = false;                         // under mu_
  Player* player_ = nullptr;                      // the play under way, under mu_
  StreamState state_ = StreamState::kConnecting;  // under mu_
  std::string reason_;                            // under mu_
  PlayClock::time_point stateSince_;              // under mu_
  PlayClock::time_point lastTake_;                // under mu_

  // Written by the session's thread, read and reset by Take.
  std::atomic<int64_t> videoFrames_{0};
  std::atomic<int64_t> audioFrames_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<double> lagMs_{0};
  std::atomic<bool> hasLag_{false};
  std::atomic<int64_t> stalls_{0};

  fiber::Handle fiber_;
  std::thread thread_;
};

}  // namespace pacelens::watch
