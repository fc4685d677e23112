// The canary's publisher: a session of the watch that publishes the probe stream and
// publishes again, with the watch's backoff, whenever publishing fails or breaks off.
// Its lines are a stream's, under "publish URL": up from the first tag sent, its
// interval line with the frames and bits sent and how late the last tag went out.
#pragma once

#include <memory>
#include <string>

#include "tools/pacelens/metrics/metrics.h"
#include "tools/pacelens/probe/publisher.h"
#include "tools/pacelens/watch/session.h"

namespace pacelens::watch {

class PublishSession : public Session {
 public:
  // shown: the publish URL as it may be shown; metrics may be null (no --metrics).
  PublishSession(probe::PublishOptions options, const std::string& shown,
                 const SessionSettings& settings, std::shared_ptr<metrics::PublishMetrics> metrics);
  ~PublishSession() override;

 private:
  Outcome attempt(PlayClock::time_point start) override;

  const probe::PublishOptions options_;
  const std::shared_ptr<metrics::PublishMetrics> metrics_;
};

}  // namespace pacelens::watch
