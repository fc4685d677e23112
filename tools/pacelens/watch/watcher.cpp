#include "tools/pacelens/watch/watcher.h"

#include <cstdio>

#include "tools/pacelens/analysis/json_lines.h"
#include "tools/pacelens/transports.h"
#include "utils/log/log.h"

namespace pacelens::watch {

namespace {

constexpr size_t kStreamsPerLoop = 250;
// How long a loop of streams lets readiness gather (see fiber::Loop): at 1 ms, 200 streams
// woke their loop a fifth as often, and arrival times, which the watch sums up per
// interval in milliseconds, stay within a millisecond.
constexpr std::chrono::microseconds kGather{1000};
constexpr size_t kFiberStack = 1024 * 1024;

}  // namespace

Watcher::Watcher(const WatchList& list, WatchOptions options) : options_(std::move(options)) {
  for (size_t i = 0; i < list.urls().size(); ++i) {
    const std::string& url = list.urls()[i];
    const std::string& shown = list.shown()[i];
    std::shared_ptr<metrics::StreamMetrics> streamMetrics;
    if (options_.metrics) {
      PlayTarget target;
      (void)ParseTarget(url, target);  // the watch list let only URLs we play through
      streamMetrics = options_.metrics->AddStream(shown, target.transportName());
    }
    std::vector<PlaySink*> sinks;
    if (options_.publish) {
      e2eLines_.push_back(std::make_unique<probe::E2eLines>(shown));
      sinks.push_back(e2eLines_.back().get());
    }
    sessions_.push_back(std::make_unique<StreamSession>(url, shown, options_.session,
                                                        std::move(streamMetrics), sinks));
  }
  if (options_.publish) {
    PlayTarget target;
    (void)ParseTarget(options_.publish->url, target);  // the caller checked it is rtmp(s)
    const std::string shown = analysis::SanitizeUrl(options_.publish->url);
    std::shared_ptr<metrics::PublishMetrics> publishMetrics;
    if (options_.metrics) {
      publishMetrics = options_.metrics->AddPublisher(shown, target.transportName());
    }
    publisher_ = std::make_unique<PublishSession>(*options_.publish, shown, options_.session,
                                                  std::move(publishMetrics));
  }
}

Watcher::~Watcher() { Stop(); }

void Watcher::Start() {
  char every[32];
  std::snprintf(every, sizeof every, "%g", options_.interval.count() / 1000.0);
  log::Info("watching %d streams, a line each every %s s", sessions_.size(), every);
  // A thread per stream would wake a thread for every message; fibers on one loop wake
  // one thread for all the messages that are ready. One loop per kStreamsPerLoop
  // streams, at most one per core.
  const size_t loops = fiber::LoopsFor(sessions_.size(), kStreamsPerLoop);
  // Each loop lets readiness gather for kGather when it has nothing to run: a wake-up takes
  // what many streams sent, and an arrival is seen at most that much late.
  for (size_t i = 0; i < loops; i++) {
    loops_.push_back(std::make_unique<fiber::Loop>(kFiberStack, kGather));
  }
  if (publisher_) {
    publishLoop_ = std::make_unique<fiber::Loop>(kFiberStack);
    publisher_->Start(*publishLoop_);
  }
  for (size_t i = 0; i < sessions_.size(); i++) sessions_[i]->Start(*loops_[i % loops]);
  ticker_ = std::thread([this] { tick(); });
}

void Watcher::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    wake_.notify_all();
  }
  if (ticker_.joinable()) ticker_.join();
  // All at once: each session closes its own play on its own fiber.
  if (publisher_) publisher_->Stop();
  for (auto& s : sessions_) s->Stop();
  for (auto& s : sessions_) s->Join();
  if (publisher_) publisher_->Join();
  loops_.clear();
  publishLoop_.reset();
  log::Info("watch stopped, %d streams closed", sessions_.size());
}

void Watcher::tick() {
  auto next = PlayClock::now() + options_.interval;
  std::unique_lock<std::mutex> lock(mu_);
  while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
    lock.unlock();
    const PlayClock::time_point now = PlayClock::now();
    if (publisher_) log::Info("%s", IntervalLine(publisher_->shown(), publisher_->Take(now)));
    for (size_t i = 0; i < sessions_.size(); ++i) {
      log::Info("%s", IntervalLine(sessions_[i]->shown(), sessions_[i]->Take(now)));
      if (!e2eLines_.empty()) log::Info("%s", e2eLines_[i]->take());
    }
    lock.lock();
    next += options_.interval;
    if (next < now) next = now + options_.interval;  // a slow log: skip, do not burst
  }
}

}  // namespace pacelens::watch
