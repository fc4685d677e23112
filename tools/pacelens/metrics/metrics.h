// The streams' health as Prometheus metrics, served on /metrics in the text exposition
// format by prometheus-cpp's pull exposer.
//
//   std::unique_ptr<metrics::Exporter> ex;
//   if (Error err = metrics::Exporter::Start("127.0.0.1:9464", ex)) ...
//   auto m = ex->AddStream(analysis::SanitizeUrl(url), "rtmp");
//   m->connecting();  ...  analysis::Analysis a(settings, m.get());  ...  m->setUp(true);
//
// Every metric carries the labels stream and transport; per-track metrics add track
// ("audio" or "video"), failures add reason, anomalies add kind. Base units (seconds,
// bits per second), counters end in _total:
//
//   pacelens_up                              gauge    1 while playing, else 0
//   pacelens_connects_total                  counter  connection attempts
//   pacelens_failures_total{reason}          counter  plays that ended, by reason
//   pacelens_ttff_seconds                    gauge    time to the first frame, last start-up
//   pacelens_fps{track}                      gauge    frames in the last one-second window
//   pacelens_bitrate_bits_per_second{track}  gauge    bits in the last one-second window
//   pacelens_lag_seconds{track}              gauge    arrival behind the media clock, last frame
//   pacelens_jitter_seconds{track}           gauge    RFC 3550 interarrival jitter
//   pacelens_keyframe_interval_seconds{track} gauge   last keyframe to keyframe, by dts
//   pacelens_stalls_total{track}             counter  frame gaps above the stall limit
//   pacelens_stall_seconds_total{track}      counter  their length
//   pacelens_anomalies_total{kind}           counter  timestamp anomalies
//   pacelens_bytes_total                     counter  audio, video and data message bytes
//   pacelens_messages_total                  counter  audio, video and data messages
//   pacelens_arrival_interval_seconds{track} histogram  time between frames' arrivals
//   pacelens_e2e_latency_seconds             histogram  probe-marked frames: age at arrival
//   pacelens_frames_lost_total               counter  probe-marked frames lost (counter gaps;
//                                                     a late frame that fills one is not
//                                                     taken back)
//   pacelens_frames_duplicated_total         counter  probe-marked frames received again
//
// The probe's publisher (--publish, alone or in the canary) has series of its own, with
// the same labels (stream: the publish URL as shown):
//
//   pacelens_publish_up                      gauge    1 while publishing, else 0
//   pacelens_publish_connects_total          counter  attempts to publish
//   pacelens_publish_failures_total{reason}  counter  publishing that failed, by reason
//
// The set of series per stream is fixed when the stream is added, except the failure
// reasons, which the caller chooses from a fixed set, and the three probe series, which
// appear with the stream's first probe-marked frame. Nothing here does I/O but the
// exposer's own threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/pacelens/analysis/analysis.h"
#include "utils/error.h"

namespace prometheus {
class Collectable;
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace pacelens::metrics {

// The upper bounds of the arrival interval histogram's buckets, in seconds.
inline constexpr double kArrivalBuckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};
// The same for the probe-marked frames' age, 10 ms to 30 s.
inline constexpr double kE2eBuckets[] = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

class Families;

// One stream's metrics. Its analysis::Sink side takes the events of the stream's current
// connection (packet, rate, stall, anomaly); the session calls the rest. Thread-safe for
// one writer thread (the stream's own) and the exposer's scrape thread. What every message
// moves (bytes, messages, lag, jitter, keyframe interval, arrival intervals) is kept here
// with plain stores and copied into the registry's series when a scrape collects them:
// the registry's own updates are an atomic read-modify-write each, and a lock for the
// histogram, on every message of every stream.
class StreamMetrics : public analysis::Sink {
 public:
  StreamMetrics(std::shared_ptr<Families> families, std::string_view stream,
                std::string_view transport);
  ~StreamMetrics() override;

  // A new connection: connects_total += 1; the arrival intervals start again (the
  // jitter and the keyframe intervals come with the events of the connection's own
  // analysis).
  void connecting();
  // pacelens_up 0/1. Down also zeroes fps and bit rate: a stream that is down delivers
  // nothing.
  void setUp(bool up);
  // pacelens_failures_total{reason} += 1; reason from the play's typed end ("ended",
  // "timeout", "http_status": EndLabel).
  void failed(std::string_view reason);
  // pacelens_ttff_seconds.
  void ttff(double seconds);

  void packet(const analysis::PacketEvent& e) override;
  void rate(const analysis::RateEvent& e) override;
  void stall(const analysis::StallEvent& e) override;
  void anomaly(const analysis::AnomalyEvent& e) override;

 private:
  friend class Families;
  // A probe-marked frame's age and the totals of lost and duplicated frames.
  void probe(const analysis::PacketEvent& e);
  // Copies the per-message values into the registry's series (the scrape's thread, under
  // the Families' lock).
  void sync();
  struct TrackMetrics {
    prometheus::Gauge* fps = nullptr;
    prometheus::Gauge* bitrate = nullptr;
    prometheus::Gauge* lag = nullptr;
    prometheus::Gauge* jitter = nullptr;
    prometheus::Gauge* keyframeInterval = nullptr;
    prometheus::Counter* stalls = nullptr;
    prometheus::Counter* stallSeconds = nullptr;
    prometheus::Histogram* arrivals = nullptr;
    // The writer's state for this connection.
    bool hasFrame = false;
    double lastArrivalMs = 0;
  };
  TrackMetrics& track(analysis::Track t) { return t == analysis::Track::kAudio ? audio_ : video_; }

  std::shared_ptr<Families> families_;
  std::string stream_;
  std::string transport_;
  prometheus::Gauge* up_ = nullptr;
  prometheus::Counter* connects_ = nullptr;
  prometheus::Gauge* ttff_ = nullptr;
  prometheus::Counter* bytes_ = nullptr;
  prometheus::Counter* messages_ = nullptr;
  std::vector<prometheus::Counter*> anomalies_;  // by AnomalyKind
  // The probe series, from the first probe-marked frame on.
  prometheus::Histogram* e2e_ = nullptr;
  prometheus::Counter* lost_ = nullptr;
  prometheus::Counter* duplicated_ = nullptr;
  int64_t lostSeen_ = 0, duplicatedSeen_ = 0;  // this connection's totals counted so far
  TrackMetrics audio_;
  TrackMetrics video_;
  struct Hot;
  std::unique_ptr<Hot> hot_;  // the per-message values, and what the series hold of them
};

// The publisher's series. Thread-safe for one writer thread and the scrape thread.
class PublishMetrics {
 public:
  PublishMetrics(std::shared_ptr<Families> families, std::string_view stream,
                 std::string_view transport);
  ~PublishMetrics();
  // An attempt to publish: connects_total += 1.
  void connecting();
  void setUp(bool up);
  // failures_total{reason} += 1; reason as EndLabel names it.
  void failed(std::string_view reason);

 private:
  std::shared_ptr<Families> families_;
  std::string stream_;
  std::string transport_;
  prometheus::Gauge* up_ = nullptr;
  prometheus::Counter* connects_ = nullptr;
};

// The metric families and the registry that holds them, without a server: what the
// Exporter serves, and what tests read.
class Registry {
 public:
  Registry();
  ~Registry();
  std::shared_ptr<StreamMetrics> AddStream(std::string_view stream, std::string_view transport);
  std::shared_ptr<PublishMetrics> AddPublisher(std::string_view stream, std::string_view transport);
  // The page as a scrape would get it (the text exposition format).
  std::string Text() const;
  // The registry, for other families to register in.
  std::shared_ptr<prometheus::Registry> registry() const;
  // What the exposer collects: the registry, its streams' series brought up to date first.
  std::shared_ptr<prometheus::Collectable> collectable() const;

 private:
  std::shared_ptr<Families> families_;
  std::shared_ptr<prometheus::Collectable> collector_;
};

// Parses HOST:PORT: an IPv4 address, "localhost" or a bracketed IPv6 address, and a
// decimal port (0 takes a free one). An error of kind kUrl on a bad text.
Error ParseHostPort(std::string_view hostPort, std::string& host, uint16_t& port);

// The /metrics endpoint and the registry behind it (prometheus-cpp pull exposer).
class Exporter {
 public:
  // Stops the server (within some 20 ms: it knocks on its own port to wake civetweb's
  // listening thread, which otherwise notices only every 2 s).
  ~Exporter();
  // hostPort: "127.0.0.1:9464", "[::1]:9464"; port 0 takes a free port. Fails with a
  // clear error of kind kUrl when the text does not parse, kDial when it cannot listen.
  static Error Start(std::string_view hostPort, std::unique_ptr<Exporter>& out);
  uint16_t port() const;  // the bound port
  // stream: the URL as shown (analysis::SanitizeUrl: no userinfo, query values "*");
  // transport: rtmp, rtmps, http, https, ws, wss or kmp (PlayTarget::transportName).
  std::shared_ptr<StreamMetrics> AddStream(std::string_view stream, std::string_view transport);
  // The probe's publisher; stream: the publish URL as shown.
  std::shared_ptr<PublishMetrics> AddPublisher(std::string_view stream, std::string_view transport);
  Registry& registry() { return registry_; }

 private:
  struct Server;
  Exporter();
  Registry registry_;
  std::unique_ptr<Server> server_;
};

}  // namespace pacelens::metrics
