// A session of a watch: a fiber of a watch's loop that makes one attempt after another
// (a play of a stream, or publishing the canary's probe stream), with backoff between
// them, until stopped, and keeps what the watch's lines show of it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

class Session {
 public:
  // url: as given, to keep its secrets out of the error texts shown; shown: as it may be
  // shown, the start of each of the session's lines.
  Session(std::string url, std::string shown, const SessionSettings& settings);
  // A derived session stops and joins in its own destructor, before its parts go.
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs on a fiber of loop, which outlives the fiber (Join).
  void Start(fiber::Loop& loop);
  // Asks the session to end: wakes its wait between attempts and interrupts its attempt.
  // Any thread.
  void Stop();
  // Waits for the fiber, after Stop.
  void Join();

  // The stream since the last Take (any thread).
  StreamSnapshot Take(PlayClock::time_point now);
  const std::string& shown() const { return shown_; }

 protected:
  // How an attempt ended.
  struct Outcome {
    PlayEnd end;
    Error err;
    PlayClock::time_point endedAt;
  };
  // One attempt from start until it ends. Stop reaches it through the interrupt it
  // passes to Interruptible.
  virtual Outcome attempt(PlayClock::time_point start) = 0;

  // Makes Stop call interrupt until the attempt is over; false, and nothing set, when
  // the session is stopping already (the attempt should not begin).
  bool Interruptible(std::function<void()> interrupt);
  void NotInterruptible();
  bool stopping();

  // The attempt's first frame, received or sent: the stream is up (once an attempt).
  void WentUp(PlayClock::time_point at);
  // An audio or video frame (lagMs: of a coded frame), its bytes, a stall.
  void CountFrame(bool video, double lagMs);
  void CountBytes(uint64_t bytes) { bytes_.fetch_add(bytes, std::memory_order_relaxed); }
  void CountStall() { stalls_.fetch_add(1, std::memory_order_relaxed); }

 private:
  void run();
  // Waits until the backoff ends or Stop.
  void waitUntil(PlayClock::time_point until);
  void setState(StreamState state, std::string reason, PlayClock::time_point at);

  const std::string url_;
  const std::string shown_;
  const BackoffSettings backoff_;
  const Backoff::Random random_;

  // The fiber's.
  PlayClock::time_point attemptStart_{};
  bool up_ = false;  // this attempt
  PlayClock::time_point upAt_{};
  bool reported_ = false;  // a went up or went down line was written

  std::mutex mu_;
  int wakeFd_ = -1;                               // an eventfd: Stop wakes the backoff's wait
  bool stopping_ = false;                         // under mu_
  std::function<void()> interrupt_;               // of the attempt under way, under mu_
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

// One watched stream: plays it, feeds the analysis, and plays it again whenever it ends
// or fails.
class StreamSession : public Session {
 public:
  // metrics may be null (no --metrics); sinks: more sinks of every play, kept by the caller.
  StreamSession(std::string url, std::string shown, SessionSettings settings,
                std::shared_ptr<metrics::StreamMetrics> metrics, std::vector<PlaySink*> sinks = {});
  ~StreamSession() override;

 private:
  // The events of the current play: counted for the interval line; the first coded
  // frame brings the stream up.
  struct Counter : PlaySink {
    StreamSession* session = nullptr;
    PlayClock::time_point arrival{};  // of the message being handled
    void frame(const MediaFrame&, PlayClock::time_point at) override { arrival = at; }
    void packet(const analysis::PacketEvent& e) override;
    void stall(const analysis::StallEvent& e) override;
  };

  Outcome attempt(PlayClock::time_point start) override;

  SessionSettings settings_;
  const std::shared_ptr<metrics::StreamMetrics> metrics_;
  PlayTarget target_;
  Counter counter_;
  std::optional<MetricsSink> metricsSink_;
  const std::vector<PlaySink*> sinks_;
};

}  // namespace pacelens::watch
