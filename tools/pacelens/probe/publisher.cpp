#include "tools/pacelens/probe/publisher.h"

#include <algorithm>
#include <mutex>

#include "protocol/rtmp/rtmp.h"
#include "tools/pacelens-source/stream.h"
#include "tools/pacelens/metrics/metrics.h"
#include "utils/clock.h"
#include "utils/log/log.h"

namespace pacelens::probe {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The chunk size we send with: a frame goes out in a few chunks, not dozens of 128 bytes.
constexpr uint32_t kOutChunkSize = 4096;

// Puts the send time into the probe mark of a video tag, just before it is written: the
// time and the frame's counter are what a player measures the delay and the losses by.
void stampProbeMark(source::Tag& tag) { source::StampSendTime(tag, RealtimeMicros()); }

// The chunk stream of each message type, as servers and encoders use them.
int64_t chunkStreamFor(uint8_t type) { return type == 8 ? 4 : type == 9 ? 6 : 5; }

}  // namespace

void SendLag::record(int64_t lagUs) {
  const int64_t step = std::clamp<int64_t>((std::max<int64_t>(lagUs, 0) + kStepUs - 1) / kStepUs, 0,
                                           int64_t(kSteps));
  ++steps_[size_t(step)];
  if (count_ == 0 || lagUs > max_) max_ = lagUs;
  if (count_ == 0 || lagUs < min_) min_ = lagUs;
  ++count_;
  sum_ += lagUs;
}

int64_t SendLag::quantile(double q) const {
  if (count_ == 0) return 0;
  const uint64_t rank = std::max<uint64_t>(1, uint64_t(q * double(count_) + 0.999999));
  // A step's upper edge may lie above the largest lag it holds: never past the exact max.
  const int64_t largest = std::max<int64_t>(max_, 0);
  uint64_t seen = 0;
  for (size_t i = 0; i < steps_.size(); ++i) {
    seen += steps_[i];
    if (seen >= rank) return std::min(int64_t(i) * kStepUs, largest);
  }
  return std::min(int64_t(kSteps) * kStepUs, largest);
}

Publisher::Publisher(PublishOptions options) : options_(std::move(options)) {}

Publisher::~Publisher() = default;

void Publisher::Stop() {
  stopping_ = true;
  std::lock_guard lock(connMu_);
  if (conn_) conn_->Close();  // wakes a wait of Run's
}

PublishResult Publisher::ended(EndReason reason, Error err) const {
  // A stop shows as a failed read or write: it is a limit, not the error.
  if (stopping_) return {EndReason::kLimitReached, {}};
  return {reason, std::move(err)};
}

PublishResult Publisher::Run(const std::function<void()>& onStarted) {
  if (options_.metrics) options_.metrics->connecting();
  PublishResult result = publish(onStarted);
  {
    std::lock_guard lock(connMu_);
    if (conn_) conn_->Close();
    conn_.reset();
  }
  session_.reset();
  if (options_.metrics) {
    options_.metrics->setUp(false);
    if (result.reason != EndReason::kLimitReached) {
      options_.metrics->failed(EndLabel({result.reason, result.err.kind()}));
    }
  }
  return result;
}

PublishResult Publisher::publish(const std::function<void()>& onStarted) {
  session_ = rtmp::NewRtmp();
  session_->backgroundReader = false;  // read between the writes, on this fiber
  session_->connectDeadline = std::chrono::steady_clock::now() + options_.timeout;
  session_->readTimeout = options_.timeout;
  session_->onConn = [this](const std::shared_ptr<net::Conn>& conn) {
    std::lock_guard lock(connMu_);
    conn_ = conn;
    if (stopping_) conn->Close();
  };
  if (stopping_) return ended(EndReason::kCouldNotStart, {});
  if (Error err = session_->Connect(options_.url, true)) {
    return ended(EndReason::kCouldNotStart, Errorf("publish %s: %s", options_.url, err));
  }
  if (Error err = session_->sendSetChunkSize(kOutChunkSize)) {
    return ended(EndReason::kBrokeOff, Errorf("publish %s: %s", options_.url, err));
  }
  session_->otChunkSize = kOutChunkSize;
  if (onStarted) onStarted();

  const SteadyTime start = std::chrono::steady_clock::now();
  const SteadyTime stopAt =
      options_.duration.count() > 0 ? start + options_.duration : SteadyTime::max();
  source::Stream::Cursor cursor(source::Stream::Generated(0, options_.codecs, true));
  source::Tag tag;
  while (cursor.next(tag)) {
    const SteadyTime due = start + std::chrono::milliseconds(tag.timestamp);
    if (due >= stopAt) break;
    if (Error err = serveUntil(due)) {
      return ended(EndReason::kBrokeOff, Errorf("publish %s: %s", options_.url, err));
    }
    if (stopping_) break;
    if (tag.type == flv::kTagVideo) {
      stampProbeMark(tag);
      if (options_.stamp) options_.stamp(tag);
      ++stats_.videoFrames;
    }
    const SteadyTime now = std::chrono::steady_clock::now();
    const int64_t lateUs = std::chrono::duration_cast<std::chrono::microseconds>(now - due).count();
    stats_.lag.record(lateUs);

    AVPacket pkt;
    pkt.ChunkID = chunkStreamFor(tag.type);
    pkt.TypeID = tag.type;
    pkt.Timestamp = tag.timestamp;
    pkt.StreamID = session_->StreamID;
    pkt.Length = uint32_t(tag.data.size());
    pkt.Body = tag.data;
    if (Error err = session_->WriteMessage(pkt)) {
      return ended(EndReason::kBrokeOff, Errorf("publish %s: %s", options_.url, err));
    }
    if (++stats_.tags == 1 && options_.metrics) options_.metrics->setUp(true);
    stats_.bytes += tag.data.size();
    if (options_.sent) options_.sent(tag, lateUs);
  }
  return {EndReason::kLimitReached, {}};
}

// Reads and answers the server's messages until the tag due next is to go out. Only the
// wait for a message's first byte is bounded by that time: a message once begun is read
// whole (within the timeout), so a deadline never falls inside one.
Error Publisher::serveUntil(SteadyTime due) {
  // The loop's waits are whole milliseconds, rounded up: aiming half a millisecond early
  // puts the wake-up within half a millisecond of the due time either way.
  const SteadyTime wakeAt = due - std::chrono::microseconds(500);
  net::Conn& conn = *session_->conn;
  BufferedReader& reader = *session_->bufReader;
  while (!stopping_) {
    if (reader.buffered() == 0) {
      conn.SetReadDeadline(wakeAt);
      Error err = reader.fill();
      if (err.is(ErrorKind::kTimeout)) return {};
      if (err) return err;
    }
    conn.SetReadDeadline(std::chrono::steady_clock::now() + options_.timeout);
    auto [msg, err] = session_->readOneMessage();
    if (err) return err;
    if (Error herr = session_->handleMessage(msg)) return herr;
  }
  return {};
}

}  // namespace pacelens::probe
