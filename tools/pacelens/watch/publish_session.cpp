/*
 * Makes one publishing attempt per call of the session's loop, each with a fresh Publisher and its
 * own copy of the options. The sent hook feeds the session's counters and marks it up at the first
 * audio or video tag.
 */
#include "tools/pacelens/watch/publish_session.h"

#include "protocol/flv/codec.h"
#include "utils/log/log.h"

namespace pacelens::watch {

PublishSession::PublishSession(probe::PublishOptions options, const std::string& shown,
                               const SessionSettings& settings,
                               std::shared_ptr<metrics::PublishMetrics> metrics)
    : Session(options.url, "publish " + shown, settings),
      options_(std::move(options)),
      metrics_(std::move(metrics)) {}

// The fiber runs this class's attempt and reads its members, so it has to end here: by the time
// the base destructor joins, they are gone.
PublishSession::~PublishSession() {
  Stop();
  Join();
}

Session::Outcome PublishSession::attempt(PlayClock::time_point) {
  probe::PublishOptions options = options_;
  options.metrics = metrics_.get();
  bool up = false;
  options.sent = [this, &up](const flv::Tag& tag, int64_t lateUs) {
    const bool video = tag.type == flv::kTagVideo;
    if (!video && tag.type != flv::kTagAudio) return;
    CountBytes(tag.data.size());
    // Microseconds to milliseconds: a tag written 2500 µs late counts as a lag of 2.5.
    CountFrame(video, double(lateUs) / 1000);
    if (up) return;
    up = true;
    // The session's own line, out of the publisher's muted ones.
    const bool muted = log::ExchangeThreadMute(false);
    WentUp(PlayClock::now());
    log::ExchangeThreadMute(muted);
  };
  probe::Publisher publisher(std::move(options));
  if (!Interruptible([&publisher] { publisher.Stop(); })) return {};
  probe::PublishResult result;
  {
    log::ThreadMute mute;  // the RTMP session's lines: the watch writes its own
    result = publisher.Run();
  }
  // The hook refers to the local publisher, so it is cleared before that goes out of scope.
  NotInterruptible();
  const PlayEnd end{result.reason, result.err.kind()};
  // The line names the URL already: the error without the publisher's "publish URL: ".
  const std::string prefix = "publish " + options_.url + ": ";
  const std::string text = result.err.text();
  Error err = text.starts_with(prefix)
                  ? Error(result.err.kind(), text.substr(prefix.size()), result.err.code())
                  : result.err;
  return {end, std::move(err), PlayClock::now()};
}

}  // namespace pacelens::watch
