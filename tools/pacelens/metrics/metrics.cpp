/*
 * Gathers the measurements of played and published streams into prometheus-cpp series and serves
 * them over HTTP. What comes with each message goes into atomics that the stream owns, while rarer
 * events update the registry's series directly. A scrape goes through the collector, which first
 * has the live streams copy their atomics into the registry and then reads the registry. Streams
 * and publishers share one set of families by shared_ptr, so the registry lives as long as any of
 * them. The series in it outlast the objects that feed them.
 */
#include "tools/pacelens/metrics/metrics.h"

#include <CivetServer.h>
#include <arpa/inet.h>
#include <civetweb.h>
#include <netinet/in.h>
#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <thread>

#include "utils/format.h"

namespace pacelens::metrics {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;
using prometheus::Labels;

// Owns the registry, references to the families registered in it, and the list of live streams.
// The collector, the streams and the publishers hold it by shared_ptr, so the references stay
// valid until the last of them is gone.
class Families {
 public:
  Families()
      : registry(std::make_shared<prometheus::Registry>()),
        up(gauge("pacelens_up", "1 while the stream plays, else 0")),
        connects(counter("pacelens_connects_total", "Connection attempts")),
        failures(counter("pacelens_failures_total", "Plays that ended, by reason")),
        ttff(gauge("pacelens_ttff_seconds", "Time to the first frame of the last start-up")),
        fps(gauge("pacelens_fps", "Frames in the last one-second window")),
        bitrate(gauge("pacelens_bitrate_bits_per_second", "Bits in the last one-second window")),
        lag(gauge("pacelens_lag_seconds", "How far the last frame arrived behind the media clock")),
        jitter(gauge("pacelens_jitter_seconds", "RFC 3550 interarrival jitter")),
        keyframeInterval(gauge("pacelens_keyframe_interval_seconds",
                               "The last keyframe to keyframe interval, by dts")),
        stalls(counter("pacelens_stalls_total", "Frame gaps above the stall limit")),
        stallSeconds(counter("pacelens_stall_seconds_total", "The length of the stalls")),
        anomalies(counter("pacelens_anomalies_total", "Timestamp anomalies, by kind")),
        bytes(counter("pacelens_bytes_total", "Bytes of audio, video and data messages")),
        messages(counter("pacelens_messages_total", "Audio, video and data messages")),
        arrivals(prometheus::BuildHistogram()
                     .Name("pacelens_arrival_interval_seconds")
                     .Help("Time between the arrivals of consecutive frames of a track")
                     .Register(*registry)),
        e2e(prometheus::BuildHistogram()
                .Name("pacelens_e2e_latency_seconds")
                .Help("Age of probe-marked frames at arrival: arrival minus send time")
                .Register(*registry)),
        framesLost(counter("pacelens_frames_lost_total", "Probe-marked frames lost")),
        framesDuplicated(counter("pacelens_frames_duplicated_total",
                                 "Probe-marked frames received more than once")),
        publishUp(gauge("pacelens_publish_up", "1 while the probe stream is published, else 0")),
        publishConnects(counter("pacelens_publish_connects_total", "Attempts to publish")),
        publishFailures(
            counter("pacelens_publish_failures_total", "Publishing that failed, by reason")) {}

  // Must stay the first member: members are initialised in the order of declaration, and each
  // reference below is bound by registering a family in *registry.
  std::shared_ptr<prometheus::Registry> registry;
  Family<Gauge>& up;
  Family<Counter>& connects;
  Family<Counter>& failures;
  Family<Gauge>& ttff;
  Family<Gauge>& fps;
  Family<Gauge>& bitrate;
  Family<Gauge>& lag;
  Family<Gauge>& jitter;
  Family<Gauge>& keyframeInterval;
  Family<Counter>& stalls;
  Family<Counter>& stallSeconds;
  Family<Counter>& anomalies;
  Family<Counter>& bytes;
  Family<Counter>& messages;
  Family<Histogram>& arrivals;
  Family<Histogram>& e2e;
  Family<Counter>& framesLost;
  Family<Counter>& framesDuplicated;
  Family<Gauge>& publishUp;
  Family<Counter>& publishConnects;
  Family<Counter>& publishFailures;

  // The live streams, whose per-message values a collection copies in first.
  void add(StreamMetrics* s) {
    std::lock_guard lock(mu_);
    streams_.push_back(s);
  }
  void remove(StreamMetrics* s) {
    // Makes a stream's destructor wait for a scrape that is walking the list, so that the scrape
    // does not call sync() on a stream that is gone.
    std::lock_guard lock(mu_);
    s->sync();  // its last values stay on the page
    // Relies on s being in the list, as erasing the end iterator is undefined. StreamMetrics adds
    // itself as the last step of its constructor and calls this from its destructor.
    streams_.erase(std::find(streams_.begin(), streams_.end(), s));
  }
  void sync() {
    std::lock_guard lock(mu_);
    for (StreamMetrics* s : streams_) s->sync();
  }

 private:
  // Guards streams_ and also serialises StreamMetrics::sync(), whose record of what was already
  // copied is kept in plain, non-atomic fields.
  std::mutex mu_;
  std::vector<StreamMetrics*> streams_;

  Family<Gauge>& gauge(const std::string& name, const std::string& help) {
    return prometheus::BuildGauge().Name(name).Help(help).Register(*registry);
  }
  Family<Counter>& counter(const std::string& name, const std::string& help) {
    return prometheus::BuildCounter().Name(name).Help(help).Register(*registry);
  }
};

namespace {

// Takes the labels by value, so the caller's base set stays as it was and can be extended again
// for the next series.
Labels with(Labels labels, const std::string& name, std::string_view value) {
  labels.emplace(name, std::string(value));
  return labels;
}

// The registry as the exposer collects it: the streams' per-message values copied in first.
class Collector : public prometheus::Collectable {
 public:
  explicit Collector(std::shared_ptr<Families> families) : families_(std::move(families)) {}
  std::vector<prometheus::MetricFamily> Collect() const override {
    // A message that arrives after its stream was copied here appears in the next collection.
    families_->sync();
    return families_->registry->Collect();
  }

 private:
  std::shared_ptr<Families> families_;
};

// Ten bounds give eleven slots, 0 to 10.
constexpr size_t kArrivalSlots = std::size(kArrivalBuckets) + 1;  // the last one is +Inf

// The values only the stream's own thread writes: a load and a store, no read-modify-write.
template <typename T>
void bump(std::atomic<T>& a, T by) {
  // Correct for a single writer only: two threads could both load 5 and both store 6, which loses
  // one update. The atomic type is still needed, so that the scrape's thread may read at the same
  // time.
  a.store(a.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

}  // namespace

// The per-message values. The stream's thread writes them inside a sequence count that is
// odd while it writes, so that a scrape copies a consistent set without a lock (a
// histogram's count and sum agree, as the registry's own lock made them).
struct StreamMetrics::Hot {
  struct Track {
    std::atomic<double> lag{0};
    std::atomic<double> jitter{0};
    std::atomic<double> keyframeInterval{0};
    // Counts per slot, not cumulative as on the page: one interval raises exactly one of them.
    std::atomic<uint64_t> buckets[kArrivalSlots] = {};
    std::atomic<double> sum{0};
  };
  std::atomic<uint32_t> seq{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> messages{0};
  Track audio;
  Track video;

  // The scrape's side: what the registry's series hold of them so far.
  uint64_t bytesSynced = 0;
  uint64_t messagesSynced = 0;
  // The first index is 0 for audio and 1 for video, the order sync() uses.
  uint64_t bucketsSynced[2][kArrivalSlots] = {};
  double sumSynced[2] = {};

  // Marks the writer's updates for a scrape that copies meanwhile.
  class Writing {
   public:
    explicit Writing(Hot& h) : h_(h), seq_(h.seq.load(std::memory_order_relaxed)) {
      // The odd mark comes first and the fence keeps the data stores behind it: a reader that has
      // seen one of the new values then also finds seq changed and copies again. One update takes
      // seq from 4 to 5 and then to 6.
      h_.seq.store(seq_ + 1, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_release);
    }
    // The release order publishes the data before the even number, so a reader that loads this
    // number with acquire sees everything written under it.
    ~Writing() { h_.seq.store(seq_ + 2, std::memory_order_release); }
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;

   private:
    Hot& h_;
    uint32_t seq_;
  };
};

// Creates the stream's fixed series at once, so they are on the page before the first event. An
// object with labels seen before gets the existing series; its Hot starts at zero with nothing
// synced, so its counts are added to what those series already hold.
StreamMetrics::StreamMetrics(std::shared_ptr<Families> families, std::string_view stream,
                             std::string_view transport)
    : families_(std::move(families)),
      stream_(stream),
      transport_(transport),
      hot_(std::make_unique<Hot>()) {
  Families& f = *families_;
  const Labels base{{"stream", stream_}, {"transport", transport_}};
  up_ = &f.up.Add(base);
  connects_ = &f.connects.Add(base);
  ttff_ = &f.ttff.Add(base);
  bytes_ = &f.bytes.Add(base);
  messages_ = &f.messages.Add(base);
  // Filled in the order of the kinds' values, because anomaly() uses the kind as the index.
  for (size_t k = 0; k < analysis::kAnomalyKinds; ++k) {
    anomalies_.push_back(&f.anomalies.Add(
        with(base, "kind", analysis::AnomalyName(static_cast<analysis::AnomalyKind>(k)))));
  }
  // The same bounds that packet() searches: sync() hands over counts by slot, so the histogram's
  // buckets must match the slots one to one.
  const Histogram::BucketBoundaries buckets(std::begin(kArrivalBuckets), std::end(kArrivalBuckets));
  for (analysis::Track t : {analysis::Track::kAudio, analysis::Track::kVideo}) {
    const Labels l = with(base, "track", analysis::TrackName(t));
    TrackMetrics& m = track(t);
    m.fps = &f.fps.Add(l);
    m.bitrate = &f.bitrate.Add(l);
    m.lag = &f.lag.Add(l);
    m.jitter = &f.jitter.Add(l);
    m.keyframeInterval = &f.keyframeInterval.Add(l);
    m.stalls = &f.stalls.Add(l);
    m.stallSeconds = &f.stallSeconds.Add(l);
    m.arrivals = &f.arrivals.Add(l, buckets);
  }
  // Has to be the last step: from here on a scrape may call sync() on its own thread, which uses
  // the series pointers set above.
  f.add(this);
}

// The series stay on the page for the life of the registry: a stream's counters never go
// back, even when the session that fed them is replaced.
StreamMetrics::~StreamMetrics() { families_->remove(this); }

void StreamMetrics::connecting() {
  connects_->Increment();
  // Otherwise the first frame would be measured against the last one of the previous connection,
  // and the pause between the two would count as an arrival interval.
  for (TrackMetrics* m : {&audio_, &video_}) m->hasFrame = false;
  lostSeen_ = duplicatedSeen_ = 0;  // a new connection's analysis counts from 0
}

void StreamMetrics::setUp(bool up) {
  up_->Set(up ? 1 : 0);
  // Apart from this only rate() sets these gauges, so the last window's figures would stay on the
  // page while the stream is down.
  if (!up) {
    for (TrackMetrics* m : {&audio_, &video_}) {
      m->fps->Set(0);
      m->bitrate->Set(0);
    }
  }
}

namespace {

// Family::Add returns the existing series for labels it has seen.
void countFailure(Family<Counter>& failures, const std::string& stream,
                  const std::string& transport, std::string_view reason) {
  // A reason's series is created by its first failure and found by its labels from then on, so no
  // pointer per reason has to be kept.
  failures.Add({{"stream", stream}, {"transport", transport}, {"reason", std::string(reason)}})
      .Increment();
}

}  // namespace

void StreamMetrics::failed(std::string_view reason) {
  countFailure(families_->failures, stream_, transport_, reason);
}

void StreamMetrics::ttff(double seconds) { ttff_->Set(seconds); }

// Narrows step by step: each event adds its bytes, the first event of a message also counts the
// message, and only one that has a lag goes on to the track's values.
void StreamMetrics::packet(const analysis::PacketEvent& e) {
  // Comes before the write mark is set, since probe() updates the registry's series: done inside,
  // it would keep seq odd for longer and make a scrape repeat its copy.
  if (e.firstOfMessage && e.seq) probe(e);
  Hot& h = *hot_;
  // Lasts until the end of the scope, so the early returns below also leave seq even.
  Hot::Writing writing(h);
  // A multitrack message gives one event per track: counted once, with all its bytes.
  bump(h.bytes, uint64_t(e.size));
  if (!e.firstOfMessage) return;
  bump(h.messages, uint64_t(1));
  if (!e.lagMs) return;  // not a coded frame

  const bool video = e.type == "video";
  TrackMetrics& m = track(video ? analysis::Track::kVideo : analysis::Track::kAudio);
  Hot::Track& t = video ? h.video : h.audio;
  t.lag.store(*e.lagMs / 1000, std::memory_order_relaxed);
  if (m.hasFrame) {
    // The bucket the registry's histogram would count it in: the first bound not below it.
    const double v = (e.arrivalMs - m.lastArrivalMs) / 1000;
    // Frames 40 ms apart give v = 0.04; the first bound not below it is 0.05, so slot 3. A gap of
    // 7 s is above the last bound, 5: lower_bound returns the end, which is slot 10, the +Inf one.
    const size_t slot = size_t(
        std::lower_bound(std::begin(kArrivalBuckets), std::end(kArrivalBuckets), v) -
        std::begin(kArrivalBuckets));
    bump(t.buckets[slot], uint64_t(1));
    bump(t.sum, v);
  }
  // The analysis's own figures: one rule for every output.
  if (e.jitterMs) t.jitter.store(*e.jitterMs / 1000, std::memory_order_relaxed);
  if (e.keyframeIntervalMs) {
    t.keyframeInterval.store(*e.keyframeIntervalMs / 1000, std::memory_order_relaxed);
  }
  // A track's first frame on a connection only sets the reference, so n frames give n - 1
  // intervals.
  m.hasFrame = true;
  m.lastArrivalMs = e.arrivalMs;
}

void StreamMetrics::sync() {
  Hot& h = *hot_;
  struct Track {
    double lag, jitter, keyframeInterval, sum;
    uint64_t buckets[kArrivalSlots];
  };
  uint64_t bytes = 0, messages = 0;
  Track tracks[2];
  // A copy the writer did not change meanwhile. Its updates are a few stores long; should
  // it keep at them, the last copy serves (it is at most one message apart).
  for (int tries = 0; tries < 100; ++tries) {
    // An odd number means an update was under way, and a different number afterwards means one
    // happened during the copy. 6 before and 6 after is accepted; 7 before, or 6 and then 8, is
    // copied again.
    const uint32_t before = h.seq.load(std::memory_order_acquire);
    bytes = h.bytes.load(std::memory_order_relaxed);
    messages = h.messages.load(std::memory_order_relaxed);
    for (size_t i = 0; i < 2; ++i) {
      const Hot::Track& from = i == 0 ? h.audio : h.video;
      Track& to = tracks[i];
      to.lag = from.lag.load(std::memory_order_relaxed);
      to.jitter = from.jitter.load(std::memory_order_relaxed);
      to.keyframeInterval = from.keyframeInterval.load(std::memory_order_relaxed);
      to.sum = from.sum.load(std::memory_order_relaxed);
      for (size_t b = 0; b < kArrivalSlots; ++b) {
        to.buckets[b] = from.buckets[b].load(std::memory_order_relaxed);
      }
    }
    // Keeps the loads above from moving behind the second look at seq, which would then vouch for
    // values read after it.
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((before & 1) == 0 && h.seq.load(std::memory_order_relaxed) == before) break;
    // Gives a writer that was preempted in the middle of an update the chance to finish it.
    std::this_thread::yield();
  }
  // The registry's counters can only be added to, so the running total is turned into a
  // difference: 1500 bytes now with 1000 synced adds 500.
  if (bytes != h.bytesSynced) bytes_->Increment(double(bytes - h.bytesSynced));
  if (messages != h.messagesSynced) messages_->Increment(double(messages - h.messagesSynced));
  h.bytesSynced = bytes;
  h.messagesSynced = messages;
  for (size_t i = 0; i < 2; ++i) {
    const Track& t = tracks[i];
    TrackMetrics& m = i == 0 ? audio_ : video_;
    // Set on each pass, changed or not: the three gauges show 0 until a frame has brought a value.
    m.lag->Set(t.lag);
    m.jitter->Set(t.jitter);
    m.keyframeInterval->Set(t.keyframeInterval);
    // Without a new interval the histogram is left alone. Comparing the buckets is enough, because
    // packet() changes the sum only together with a bucket.
    if (!std::equal(std::begin(t.buckets), std::end(t.buckets), h.bucketsSynced[i])) {
      std::vector<double> counts(kArrivalSlots);
      for (size_t b = 0; b < kArrivalSlots; ++b) {
        // ObserveMultiple expects what to add to each bucket, one entry per bucket with +Inf
        // included, not totals: a slot at 120 with 100 synced passes 20.
        counts[b] = double(t.buckets[b] - h.bucketsSynced[i][b]);
        h.bucketsSynced[i][b] = t.buckets[b];
      }
      m.arrivals->ObserveMultiple(counts, t.sum - h.sumSynced[i]);
      h.sumSynced[i] = t.sum;
    }
  }
}

void StreamMetrics::probe(const analysis::PacketEvent& e) {
  // The three series are created together, so testing e2e_ covers them all. A scrape on another
  // thread does not use these pointers, as sync() leaves them alone.
  if (!e2e_) {
    Families& f = *families_;
    const Labels base{{"stream", stream_}, {"transport", transport_}};
    e2e_ = &f.e2e.Add(base,
                      Histogram::BucketBoundaries(std::begin(kE2eBuckets), std::end(kE2eBuckets)));
    lost_ = &f.framesLost.Add(base);
    duplicated_ = &f.framesDuplicated.Add(base);
  }
  // The age is optional: an event without one still brings the totals below up to date.
  if (e.e2eMs) e2e_->Observe(*e.e2eMs / 1000);
  // The totals of this connection's analysis, as increments of the counters.
  if (e.e2eLost > lostSeen_) {
    // Totals of 3, 5 and 5 add 3, 2 and nothing. After connecting() has reset lostSeen_, a total
    // of 1 adds 1 again.
    lost_->Increment(double(e.e2eLost - lostSeen_));
    lostSeen_ = e.e2eLost;
  }
  if (e.e2eDuplicated > duplicatedSeen_) {
    duplicated_->Increment(double(e.e2eDuplicated - duplicatedSeen_));
    duplicatedSeen_ = e.e2eDuplicated;
  }
}

// Writes to the registry's gauges directly: an event stands for a whole window, not for a message,
// so the cost that packet() avoids is small here.
void StreamMetrics::rate(const analysis::RateEvent& e) {
  TrackMetrics& m = track(e.track);
  m.fps->Set(double(e.fps));
  m.bitrate->Set(double(e.bitrate));
}

void StreamMetrics::stall(const analysis::StallEvent& e) {
  TrackMetrics& m = track(e.track);
  m.stalls->Increment();
  // Milliseconds to seconds: a gap of 2500 ms adds 2.5.
  m.stallSeconds->Increment(e.gapMs / 1000);
}

void StreamMetrics::anomaly(const analysis::AnomalyEvent& e) {
  const size_t k = size_t(e.kind);
  // A kind beyond those the constructor made series for is dropped, since it would index past the
  // end of the vector.
  if (k < anomalies_.size()) anomalies_[k]->Increment();
}

// Has no per-message values to copy, so it updates the registry's series directly and, unlike
// StreamMetrics, does not join the list of live streams.
PublishMetrics::PublishMetrics(std::shared_ptr<Families> families, std::string_view stream,
                               std::string_view transport)
    : families_(std::move(families)), stream_(stream), transport_(transport) {
  const Labels base{{"stream", stream_}, {"transport", transport_}};
  up_ = &families_->publishUp.Add(base);
  connects_ = &families_->publishConnects.Add(base);
}

PublishMetrics::~PublishMetrics() = default;

void PublishMetrics::connecting() { connects_->Increment(); }

void PublishMetrics::setUp(bool up) { up_->Set(up ? 1 : 0); }

void PublishMetrics::failed(std::string_view reason) {
  countFailure(families_->publishFailures, stream_, transport_, reason);
}

// collector_ is built from families_, so families_ has to stay declared before it.
Registry::Registry()
    : families_(std::make_shared<Families>()), collector_(std::make_shared<Collector>(families_)) {}
Registry::~Registry() = default;

std::shared_ptr<StreamMetrics> Registry::AddStream(std::string_view stream,
                                                   std::string_view transport) {
  // The stream holds its own reference to the families, so it may outlive this Registry.
  return std::make_shared<StreamMetrics>(families_, stream, transport);
}

std::shared_ptr<PublishMetrics> Registry::AddPublisher(std::string_view stream,
                                                       std::string_view transport) {
  return std::make_shared<PublishMetrics>(families_, stream, transport);
}

std::string Registry::Text() const {
  // Collects through the collector, not the registry, so that the text includes the per-message
  // values gathered since the last scrape.
  return prometheus::TextSerializer().Serialize(collector_->Collect());
}

// Calling Collect() on this pointer directly skips the streams' sync(); use collectable() to read
// up-to-date values.
std::shared_ptr<prometheus::Registry> Registry::registry() const { return families_->registry; }

std::shared_ptr<prometheus::Collectable> Registry::collectable() const { return collector_; }

// Writes host and port only on success, so the caller's values survive an error. The host comes
// back as a numeric address without brackets.
Error ParseHostPort(std::string_view hostPort, std::string& host, uint16_t& port) {
  const Error bad(ErrorKind::kUrl,
                  Format("\"%s\" is not HOST:PORT (e.g. 127.0.0.1:9464)", hostPort));
  std::string_view h, p;
  if (hostPort.starts_with('[')) {
    const size_t close = hostPort.find(']');
    // With "[::1]" the bracket is the last character, so substr gives an empty text, which is not
    // ":", and the port is missing. "[::1]:9464" gives h "::1" and p "9464".
    if (close == std::string_view::npos || hostPort.substr(close + 1, 1) != ":") return bad;
    h = hostPort.substr(1, close - 1);
    p = hostPort.substr(close + 2);
    in6_addr a6{};
    if (h.size() >= INET6_ADDRSTRLEN || inet_pton(AF_INET6, std::string(h).c_str(), &a6) != 1) {
      return bad;
    }
  } else {
    // Splits at the last colon, so an IPv6 address without brackets is refused: "::1:9464" gives
    // the host "::1", which does not parse as IPv4.
    const size_t colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) return bad;
    h = hostPort.substr(0, colon);
    p = hostPort.substr(colon + 1);
    in_addr a4{};
    if (h == "localhost") {
      // Fixed to the IPv4 loopback address with no name lookup, so both branches leave a numeric
      // address for tryBind().
      h = "127.0.0.1";
    } else if (h.size() >= INET_ADDRSTRLEN ||
               inet_pton(AF_INET, std::string(h).c_str(), &a4) != 1) {
      return bad;
    }
  }
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // from_chars stops at the first character that is no digit, so "9464x" is caught by the test of
  // end. "70000" is read in full and caught by the range; "-1" fails, as an unsigned number takes
  // no sign.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || v > 65535) return bad;
  host = std::string(h);
  port = uint16_t(v);
  return {};
}

namespace {

// civetweb would print its complaints to standard error, which is the log's.
int civetQuiet(const mg_connection*, const char*) { return 1; }

// Binds a socket to the address as civetweb will (with SO_REUSEADDR) and lets it go:
// why the address cannot be listened on, as an errno value, or 0. civetweb tells the
// reason only in a log text; the socket call tells it as a number.
int tryBind(const std::string& host, uint16_t port, bool v6) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  // Without this option, connections of an earlier run still in TIME_WAIT could make the port look
  // taken although civetweb would get it.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  // Saved before close(), which may overwrite errno.
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace

struct Exporter::Server {
  std::unique_ptr<prometheus::Exposer> exposer;
  in_addr knockAt{};  // where a connection reaches the listening socket
};

Exporter::Exporter() = default;

// civetweb's listening thread sees that it is to stop only between two polls, which wait
// up to 2 s, or at once when a connection arrives: knock until the server is gone.
Exporter::~Exporter() {
  // Start() can drop an Exporter whose exposer failed to construct: server_ is set by then but
  // holds no exposer, and there is nothing to stop.
  if (!server_ || !server_->exposer) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = server_->knockAt;
  // Read before the exposer is reset, because port() asks the exposer for it.
  sa.sin_port = htons(port());
  std::atomic<bool> stopped{false};
  // Needs a thread of its own, since the reset below blocks until the server has stopped. 100
  // knocks 20 ms apart last about 2 s, as long as one poll may wait, so the loop ends even if no
  // knock gets through.
  std::thread knock([&] {
    for (int i = 0; i < 100 && !stopped.load(); ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0) {
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  server_->exposer.reset();
  stopped = true;
  // The thread uses sa and stopped by reference, so it must end before this function returns.
  knock.join();
}

// Sets out only once the server is listening; on each error the caller's pointer is left as it
// was.
Error Exporter::Start(std::string_view hostPort, std::unique_ptr<Exporter>& out) {
  std::string host;
  uint16_t port = 0;
  if (Error err = ParseHostPort(hostPort, host, port)) return err;
  // ParseHostPort has removed the port and the brackets, so a colon still in the host can only
  // belong to an IPv6 address.
  const bool v6 = host.find(':') != std::string::npos;
  if (v6 && mg_check_feature(8) == 0) {
    return Error(ErrorKind::kDial, Format("cannot listen on %s: this build's HTTP server has "
                                          "no IPv6, use an IPv4 address",
                                          hostPort));
  }
  // Puts the brackets back for IPv6, as the address has colons of its own: "::1" and 9464 become
  // "[::1]:9464".
  const std::string listen = Format(v6 ? "[%s]:%d" : "%s:%d", host, int(port));
  // With port 0 this takes some free port and releases it; the server then picks its own, which
  // port() reports.
  if (const int err = tryBind(host, port, v6)) {
    return Error(ErrorKind::kDial, Format("cannot listen on %s: %s", hostPort, std::strerror(err)));
  }
  static const CivetCallbacks callbacks = [] {
    CivetCallbacks c;
    // A non-zero return tells civetweb that the message has been dealt with, so it does not write
    // it itself.
    c.log_message = civetQuiet;
    return c;
  }();
  // The constructor is private, which std::make_unique could not reach.
  std::unique_ptr<Exporter> ex(new Exporter());
  ex->server_ = std::make_unique<Server>();
  try {
    ex->server_->exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", listen, "num_threads", "2"}, &callbacks);
  } catch (const std::exception& e) {
    // Taken between the try and now, or refused for a reason a bind does not show.
    return Error(ErrorKind::kDial, Format("cannot listen on %s: %s", hostPort, e.what()));
  }
  // Registers the collector and not the bare registry, so that a scrape runs sync() first. The
  // exposer keeps only a weak reference; registry_ holds the owning one.
  ex->server_->exposer->RegisterCollectable(ex->registry_.collectable());
  if (!v6) {
    inet_pton(AF_INET, host == "0.0.0.0" ? "127.0.0.1" : host.c_str(), &ex->server_->knockAt);
  }
  out = std::move(ex);
  return {};
}

uint16_t Exporter::port() const {
  // Asks the server and not the text given to Start(), since port 0 is replaced by a real one only
  // when the server binds. Needs a started exposer.
  const std::vector<int> ports = server_->exposer->GetListeningPorts();
  return ports.empty() ? 0 : uint16_t(ports.front());
}

std::shared_ptr<StreamMetrics> Exporter::AddStream(std::string_view stream,
                                                   std::string_view transport) {
  // The collector walks the list of live streams on each collection, so a stream added while the
  // server runs is on the page from the next scrape.
  return registry_.AddStream(stream, transport);
}

std::shared_ptr<PublishMetrics> Exporter::AddPublisher(std::string_view stream,
                                                       std::string_view transport) {
  return registry_.AddPublisher(stream, transport);
}

}  // namespace pacelens::metrics
