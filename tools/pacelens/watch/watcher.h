// A watch: one StreamSession per URL of the list, all playing at once, and a line per
// stream every interval. With a publish URL it is the canary: a PublishSession publishes
// the probe stream beside them, and has its line first; each stream's line is followed by
// its e2e line (probe::E2eLines).
//
//   Watcher w(list, options);
//   w.Start();
//   ... until SIGINT or SIGTERM ...
//   w.Stop();  // every play closed (KMP with its closing frame), every session ended
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/pacelens/probe/e2e_lines.h"
#include "tools/pacelens/probe/publisher.h"
#include "tools/pacelens/watch/publish_session.h"
#include "tools/pacelens/watch/session.h"
#include "tools/pacelens/watch/watch_list.h"

namespace pacelens::watch {

struct WatchOptions {
  std::chrono::milliseconds interval{10000};
  SessionSettings session;
  // --metrics: each stream's series are added here; null for none.
  metrics::Exporter* metrics = nullptr;
  // The canary's probe stream, published again with the sessions' backoff; none unset.
  std::optional<probe::PublishOptions> publish;
};

class Watcher {
 public:
  Watcher(const WatchList& list, WatchOptions options);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts every session and the interval lines.
  void Start();
  // Ends every session and waits for them. Once.
  void Stop();

 private:
  void tick();

  WatchOptions options_;
  // The canary's e2e lines, one per session (none without a publisher); they outlive the
  // sessions, whose plays feed them.
  std::vector<std::unique_ptr<probe::E2eLines>> e2eLines_;
  // The loop threads the sessions' fibers run on (see Start). Stop joins every session's
  // fiber and then ends the loops; the sessions themselves stay until the watcher goes.
  std::vector<std::unique_ptr<fiber::Loop>> loops_;
  std::vector<std::unique_ptr<StreamSession>> sessions_;
  // The canary's publisher, on a loop of its own that lets nothing gather: it sends each
  // tag on time, to the millisecond.
  std::unique_ptr<fiber::Loop> publishLoop_;
  std::unique_ptr<PublishSession> publisher_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // under mu_
  std::thread ticker_;
};

}  // namespace pacelens::watch
