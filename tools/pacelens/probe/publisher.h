// The probe publisher: publishes the generated stream of pacelens-source (H.264 or HEVC
// video at 25 fps with a keyframe every 2 s, AAC or Opus audio) to an rtmp or rtmps URL in
// real time, each tag written when its time comes: the start of publishing plus its dts,
// by the steady clock. Just before a video tag is written, its probe mark gets the send
// time, and a hook of the caller's sees the tag.
//
// It runs on the calling thread or fiber, as the players do: every wait goes through the
// connection (fiber::Poll), so on a fiber::Loop it shares the loop with the plays. Between
// its writes it reads and answers what the server sends (chunk size, pings, status).
//
//   probe::Publisher publisher({.url = "rtmp://host/live/probe"});
//   probe::PublishResult r = publisher.Run([] { ...publishing accepted: start the plays... });
//   // another thread or fiber: publisher.Stop();
//   ExitStatus(r.reason);   // 1 could not start, 3 broke off
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "protocol/flv/flv.h"
#include "tools/pacelens-source/codecs.h"
#include "tools/pacelens/player.h"
#include "utils/error.h"
#include "utils/fiber.h"

namespace pacelens {
namespace metrics {
class PublishMetrics;
}
namespace net {
class Conn;
}
namespace rtmp {
class Rtmp;
}
namespace probe {

struct PublishOptions {
  std::string url;  // rtmp:// or rtmps://
  source::Codecs codecs{};
  // Bounds the opening (dial, TLS, handshake, the publish command's answer) and any
  // write or server message that takes longer while publishing.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Ends publishing cleanly this long after it started; zero for no limit.
  std::chrono::milliseconds duration{0};
  // Each video tag just before it is written, once its probe mark has its send time.
  std::function<void(flv::Tag& tag)> stamp{};
  // Each tag once it is written, with how late it went out (µs past its due time).
  std::function<void(const flv::Tag& tag, int64_t lateUs)> sent{};
  // The publisher's series (--metrics), kept by the caller; null for none. Each Run is an
  // attempt, up from its first tag written, and a failure unless it ends at a limit.
  metrics::PublishMetrics* metrics = nullptr;
};

// How far behind (or, as a negative number, ahead of) its due time each tag went out,
// in microseconds: a histogram of 10 µs steps up to 100 ms, so memory stays fixed however
// long the publisher runs.
class SendLag {
 public:
  void record(int64_t lagUs);
  uint64_t count() const { return count_; }
  int64_t max() const { return max_; }
  int64_t min() const { return min_; }
  double mean() const { return count_ == 0 ? 0 : double(sum_) / double(count_); }
  // The lag that fraction q (0..1) of the tags did not exceed, to the step above it;
  // negative lags count as 0 here.
  int64_t quantile(double q) const;

 private:
  static constexpr int64_t kStepUs = 10;
  static constexpr size_t kSteps = 10000;
  std::array<uint32_t, kSteps + 1> steps_{};  // the last one: 100 ms or more
  uint64_t count_ = 0;
  int64_t sum_ = 0, max_ = 0, min_ = 0;
};

struct PublishStats {
  uint64_t tags = 0;
  uint64_t videoFrames = 0;
  uint64_t bytes = 0;  // tag bodies
  SendLag lag;
};

struct PublishResult {
  // kLimitReached at the duration or on Stop; kCouldNotStart when publishing was not
  // accepted; kBrokeOff when the connection failed or the server closed it.
  EndReason reason = EndReason::kCouldNotStart;
  Error err;  // what ended it (empty at a limit or a stop)
};

class Publisher {
 public:
  explicit Publisher(PublishOptions options);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Connects, publishes until the duration, Stop or a failure, and closes. onStarted runs
  // on the caller's thread or fiber once the server has accepted the stream, before the
  // first tag.
  PublishResult Run(const std::function<void()>& onStarted = {});
  // Ends Run promptly, as a limit does. Any thread or fiber, any number of times, before
  // or during Run.
  void Stop();

  // Read after Run has returned (or on its thread or fiber while it runs).
  const PublishStats& stats() const { return stats_; }

 private:
  PublishResult publish(const std::function<void()>& onStarted);
  Error serveUntil(std::chrono::steady_clock::time_point due);
  PublishResult ended(EndReason reason, Error err) const;

  PublishOptions options_;
  PublishStats stats_;
  std::unique_ptr<rtmp::Rtmp> session_;
  std::atomic<bool> stopping_{false};
  fiber::Mutex connMu_;  // guards conn_; never held across a wait
  std::shared_ptr<net::Conn> conn_;
};

}  // namespace probe
}  // namespace pacelens
