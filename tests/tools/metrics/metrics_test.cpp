/*
 * Drives the metrics code from synthetic packets or direct calls, renders the registry as
 * exposition text and looks up single series in it by name and exact labels. Most stream tests go
 * through a fixture that passes each packet to a real Analysis, whose events reach both the
 * metrics and a recorder, so the page can be checked against what the analysis reported. Others
 * hand events straight to the metrics, or compare with a separate prometheus histogram. The
 * remaining tests cover the address parser and the HTTP exporter on loopback ports.
 */
#include "tools/pacelens/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/histogram.h>

#include <cmath>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/peer_process.h"
#include "tests/tools/analysis/timeline.h"
#include "tools/pacelens/analysis/analysis.h"

namespace pacelens::metrics {
namespace {

using analysis::Analysis;
using analysis::test::aacFrame;
using analysis::test::aacHeader;
using analysis::test::avcFrame;
using analysis::test::avcHeader;
using analysis::test::packet;
using analysis::test::Recorder;
using ::testing::HasSubstr;

// These are the message type ids that RTMP and FLV use for audio and video.
constexpr uint8_t kAudio = 8;
constexpr uint8_t kVideo = 9;
constexpr char kStream[] = "rtmp://h/live/s?key=*";

using Labels = std::map<std::string, std::string>;

// One sample of the exposition text: the series with exactly these labels (stream and
// transport are added), or nothing.
std::optional<double> sample(const std::string& text, const std::string& name, Labels labels,
                             const std::string& stream = kStream) {
  // labels is the function's own copy, so adding to it leaves the caller's map alone. emplace
  // keeps a key that is already there, so a caller that names its own stream or transport wins.
  labels.emplace("stream", stream);
  labels.emplace("transport", "rtmp");
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // The last line may lack a newline; at then becomes text.size() + 1 and the loop ends.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // HELP and TYPE lines start with '#' and hold no sample.
    if (line.empty() || line[0] == '#') continue;
    const size_t open = line.find('{');
    const size_t close = line.rfind('}');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (line.substr(0, open) != name) continue;
    // name="value" pairs; the values in these tests hold no quote or comma.
    Labels got;
    // For {track="video",le="0.1"} the first pass reads track and video, then p lands on the l of
    // le. After the last pair q + 2 is one past the closing brace, which ends the loop.
    size_t p = open + 1;
    while (p < close) {
      const size_t eq = line.find("=\"", p);
      const size_t q = line.find('"', eq + 2);
      got[line.substr(p, eq - p)] = line.substr(eq + 2, q - eq - 2);
      p = q + 2;  // past the quote and the comma
    }
    // The whole maps must be equal, so a query that leaves out a label finds nothing rather than a
    // near match. close + 2 skips the brace and the space before the value.
    if (got == labels) return std::stod(line.substr(close + 2));
  }
  // An absent series differs from one that reads 0: comparing the result with 0.0 fails when the
  // series is missing. Callers that dereference the result rely on the series being there.
  return std::nullopt;
}

// A 25-fps AVC stream with AAC audio (about 43 frames a second), delivered with the
// arrivals the caller gives.
struct Feed {
  // Declaration order matters here: m is made from reg, and a is given the address of tee. Members
  // are destroyed in reverse, so the analysis goes before the sinks it reports to.
  Registry reg;
  std::shared_ptr<StreamMetrics> m = reg.AddStream(kStream, "rtmp");
  Recorder rec;
  // Copies each of these events to the metrics and then to the recorder, so that a test can
  // compare the page with the same figures the metrics received.
  struct Tee : analysis::Sink {
    analysis::Sink* a;
    analysis::Sink* b;
    void packet(const analysis::PacketEvent& e) override { a->packet(e), b->packet(e); }
    void rate(const analysis::RateEvent& e) override { a->rate(e), b->rate(e); }
    void stall(const analysis::StallEvent& e) override { a->stall(e), b->stall(e); }
    void anomaly(const analysis::AnomalyEvent& e) override { a->anomaly(e), b->anomaly(e); }
  } tee;
  std::optional<Analysis> a;
  int64_t messages = 0;
  uint64_t bytes = 0;

  Feed() { connect(); }
  // Also called by tests to play a reconnect. emplace destroys the old analysis and starts a fresh
  // one, while m, rec and the two totals carry on, so whatever is per connection in the metrics
  // has to be reset by connecting().
  void connect() {
    m->connecting();
    tee.a = m.get();
    tee.b = &rec;
    a.emplace(analysis::Settings{}, &tee);
  }
  // Counts what it feeds, headers included, for comparison with the message and byte counters.
  // Packets given to the analysis directly are not in these totals.
  void send(uint8_t type, uint32_t ts, std::vector<uint8_t> body, double arrival) {
    AVPacket p = packet(type, ts, std::move(body));
    ++messages;
    bytes += p.Length;
    a->packet(p, arrival);
  }
  std::string text() const { return reg.Text(); }
};

TEST(StreamMetrics, SteadyStreamGivesTheFedFigures) {
  Feed f;
  f.send(kVideo, 0, avcHeader(), 10);
  f.send(kAudio, 0, aacHeader(), 10);
  // Video every 40 ms, a keyframe every 2 s; each frame arrives 10 ms late, every fifth
  // 30 ms late. Audio every 23 ms, on time.
  std::vector<double> videoArrivals;
  uint32_t audioTs = 0;
  for (uint32_t ts = 0; ts < 6000; ts += 40) {
    // Audio up to the video's timestamp goes first, so the two tracks are interleaved in dts
    // order.
    while (audioTs <= ts) {
      f.send(kAudio, audioTs, aacFrame(50), 10.0 + audioTs);
      audioTs += 23;
    }
    const double arrival = 10.0 + ts + (ts % 200 == 0 ? 30 : 10);
    f.send(kVideo, ts, avcFrame(ts % 2000 == 0, 0, 400), arrival);
    videoArrivals.push_back(arrival);
  }
  const std::string t = f.text();

  // The last rate window of each track, as the analysis gave it.
  std::optional<analysis::RateEvent> lastVideo, lastAudio;
  // The conditional yields one of the two optionals as an assignable object, so each rate
  // overwrites the previous one of its track and the last window remains.
  for (const auto& r : f.rec.rates)
    (r.track == analysis::Track::kVideo ? lastVideo : lastAudio) = r;
  ASSERT_TRUE(lastVideo && lastAudio);
  EXPECT_EQ(sample(t, "pacelens_fps", {{"track", "video"}}), double(lastVideo->fps));
  EXPECT_NEAR(*sample(t, "pacelens_fps", {{"track", "video"}}), 25, 1);
  EXPECT_EQ(sample(t, "pacelens_bitrate_bits_per_second", {{"track", "video"}}),
            double(lastVideo->bitrate));
  EXPECT_EQ(sample(t, "pacelens_fps", {{"track", "audio"}}), double(lastAudio->fps));

  EXPECT_EQ(sample(t, "pacelens_messages_total", {}), double(f.messages));
  EXPECT_EQ(sample(t, "pacelens_bytes_total", {}), double(f.bytes));
  // Keyframes fall at 0, 2000 and 4000 ms. Audio has none, yet its series must exist and read 0.
  EXPECT_EQ(sample(t, "pacelens_keyframe_interval_seconds", {{"track", "video"}}), 2.0);
  EXPECT_EQ(sample(t, "pacelens_keyframe_interval_seconds", {{"track", "audio"}}), 0.0);
  // The last video frame (5960) came 10 ms late against the first (30 ms late).
  EXPECT_NEAR(*sample(t, "pacelens_lag_seconds", {{"track", "video"}}), -0.020, 1e-9);
  EXPECT_NEAR(*sample(t, "pacelens_lag_seconds", {{"track", "audio"}}), 0, 1e-9);

  // RFC 3550 jitter worked out here from the arrivals and the dts.
  double j = 0;
  // Each step moves j a sixteenth of the way to the newest deviation from the 40 ms spacing. The
  // first arrivals are 40, 60 and 100 ms: the gap of 20 deviates by 20, giving j = 1.25, and the
  // gap of 40 deviates by 0, giving 1.171875.
  for (size_t i = 1; i < videoArrivals.size(); ++i) {
    j += (std::abs((videoArrivals[i] - videoArrivals[i - 1]) - 40) - j) / 16;
  }
  EXPECT_NEAR(*sample(t, "pacelens_jitter_seconds", {{"track", "video"}}), j / 1000, 1e-9);
  EXPECT_NEAR(*sample(t, "pacelens_jitter_seconds", {{"track", "audio"}}), 0, 1e-9);
  // The analysis keeps jitter in milliseconds and the page shows seconds; both must agree with the
  // hand-made value.
  EXPECT_NEAR(j / 1000, f.a->summary().video.jitterMs.value() / 1000, 1e-9);

  // Arrival intervals: 20, 60 or 40 ms, all within 0.1 s and none within 0.01 s.
  const double n = double(videoArrivals.size() - 1);
  EXPECT_EQ(sample(t, "pacelens_arrival_interval_seconds_count", {{"track", "video"}}), n);
  // The gaps add up to last minus first arrival: 5980 - 40 ms, or 5.94 s.
  EXPECT_NEAR(*sample(t, "pacelens_arrival_interval_seconds_sum", {{"track", "video"}}),
              (videoArrivals.back() - videoArrivals.front()) / 1000, 1e-9);
  EXPECT_EQ(
      sample(t, "pacelens_arrival_interval_seconds_bucket", {{"track", "video"}, {"le", "0.01"}}),
      0.0);
  EXPECT_EQ(
      sample(t, "pacelens_arrival_interval_seconds_bucket", {{"track", "video"}, {"le", "0.1"}}),
      n);

  EXPECT_EQ(sample(t, "pacelens_stalls_total", {{"track", "video"}}), 0.0);
  EXPECT_EQ(sample(t, "pacelens_connects_total", {}), 1.0);
}

// Stalls follow from the arrival times and the dts anomalies from the timestamps, so the feed
// moves them apart: the frame after the first gap advances its dts by a normal 40 ms but arrives
// 2500 ms later. The two gaps add up to 6 s of stall.
TEST(StreamMetrics, StallsAndAnomaliesAreCountedByTrackAndKind) {
  Feed f;
  f.send(kVideo, 0, avcHeader(), 0);
  f.send(kVideo, 0, avcFrame(true), 0);
  f.send(kVideo, 40, avcFrame(false), 40);
  f.send(kVideo, 80, avcFrame(false), 2540);    // a 2.5 s gap
  f.send(kVideo, 40, avcFrame(false), 2580);    // backwards
  f.send(kVideo, 5000, avcFrame(false), 2620);  // a jump
  f.send(kVideo, 5040, avcFrame(false), 6120);  // a 3.5 s gap
  const std::string t = f.text();
  EXPECT_EQ(sample(t, "pacelens_stalls_total", {{"track", "video"}}), 2.0);
  EXPECT_NEAR(*sample(t, "pacelens_stall_seconds_total", {{"track", "video"}}), 6.0, 1e-9);
  EXPECT_EQ(sample(t, "pacelens_stalls_total", {{"track", "audio"}}), 0.0);
  EXPECT_EQ(sample(t, "pacelens_anomalies_total", {{"kind", "dts_backwards"}}), 1.0);
  EXPECT_EQ(sample(t, "pacelens_anomalies_total", {{"kind", "dts_jump"}}), 1.0);
  // Every kind has its series from the start, so increase() sees the first one.
  for (size_t k = 0; k < analysis::kAnomalyKinds; ++k) {
    const std::string kind(analysis::AnomalyName(analysis::AnomalyKind(k)));
    // This tests that the series is present, not its value, so a kind at 0 passes.
    EXPECT_TRUE(sample(t, "pacelens_anomalies_total", {{"kind", kind}})) << kind;
  }
  EXPECT_EQ(sample(t, "pacelens_anomalies_total", {{"kind", "av_skew"}}), 0.0);
}

// A new connection's clock starts again at 0: its first frame is no interval, and the
// jitter starts again.
TEST(StreamMetrics, NewConnectionStartsTheIntervalsAgain) {
  Feed f;
  for (uint32_t ts = 0; ts <= 400; ts += 40) f.send(kVideo, ts, avcFrame(ts == 0), 5000.0 + ts);
  // The arrival clock falls from 5400 to 1 ms here. An interval taken across the reconnect would
  // be negative and make the count 21; instead each connection adds 10 intervals of 40 ms, 0.8 s
  // in all, to the same histogram.
  f.connect();
  for (uint32_t ts = 0; ts <= 400; ts += 40) f.send(kVideo, ts, avcFrame(ts == 0), 1.0 + ts);
  const std::string t = f.text();
  EXPECT_EQ(sample(t, "pacelens_connects_total", {}), 2.0);
  EXPECT_EQ(sample(t, "pacelens_arrival_interval_seconds_count", {{"track", "video"}}), 20.0);
  EXPECT_NEAR(*sample(t, "pacelens_arrival_interval_seconds_sum", {{"track", "video"}}), 0.8, 1e-9);
  EXPECT_NEAR(*sample(t, "pacelens_jitter_seconds", {{"track", "video"}}), 0, 1e-9);
}

// The per-message series are copied in when the page is collected: scraped between
// packets or only at the end, and after the stream's metrics are gone, the page holds
// what a histogram of the registry's own, fed each value, holds (the same bucket for a
// value on a bound).
TEST(StreamMetrics, CollectedSeriesMatchTheRegistrysOwn) {
  // The list mixes a zero gap, values just beside each other (4.9, 5, 5.1) and long silences. Its
  // last entry, 40, decides the final lag and jitter checked below, so keep it last or change
  // those too.
  const double gapsMs[] = {5, 10, 4.9, 25, 5.1, 50, 100, 0, 250, 500, 1000, 2500, 5000, 7000, 40};
  std::vector<double> boundsSec(std::begin(kArrivalBuckets), std::end(kArrivalBuckets));
  for (const bool scrapeBetween : {false, true}) {
    SCOPED_TRACE(scrapeBetween ? "scraped between packets" : "scraped at the end");
    Registry reg;
    auto m = reg.AddStream(kStream, "rtmp");
    m->connecting();
    // This histogram belongs to the test and is not registered in reg, so it serves as the
    // reference without appearing on the page.
    prometheus::Histogram own(boundsSec);
    analysis::PacketEvent e;
    e.type = "video";
    e.size = 1000;
    double arrival = 100;
    for (int round = 0; round < 3; ++round) {
      for (size_t i = 0; i < std::size(gapsMs); ++i) {
        const double gap = gapsMs[i];
        arrival += gap;
        e.arrivalMs = arrival;
        // Lag and jitter are simply derived from the gap to give each packet known values; no
        // analysis runs here. The metrics must work out the interval themselves from successive
        // arrivalMs values.
        e.lagMs = gap;
        e.jitterMs = gap / 2;
        // The first frame is no interval.
        if (round > 0 || i > 0) own.Observe(gap / 1000);
        m->packet(e);
        // The text is thrown away; the call matters for the collection it causes. If each scrape
        // added the running totals again instead of what is new, the counts would come out too
        // high in this pass.
        if (scrapeBetween) (void)reg.Text();
      }
    }
    const size_t n = 3 * std::size(gapsMs);
    for (const bool gone : {false, true}) {
      // Drops the test's handle after the first check, so the second check shows that the last
      // values outlive it.
      if (gone) m.reset();
      const std::string t = reg.Text();
      const prometheus::ClientMetric want = own.Collect();
      const Labels video{{"track", "video"}};
      for (size_t b = 0; b < boundsSec.size(); ++b) {
        Labels l = video;
        // Stream formatting writes a bound in short form, such as 0.1, as the label on the page
        // does; std::to_string would give 0.100000 and match no series.
        std::ostringstream le;
        le << boundsSec[b];
        l["le"] = le.str();
        // Both sides are cumulative. The loop stops at the last finite bound; the total, including
        // values beyond it, is checked through the count below.
        EXPECT_EQ(sample(t, "pacelens_arrival_interval_seconds_bucket", l),
                  double(want.histogram.bucket.at(b).cumulative_count))
            << le.str();
      }
      // 45 packets make 44 intervals, since only the very first packet has no predecessor.
      EXPECT_EQ(sample(t, "pacelens_arrival_interval_seconds_count", video), double(n - 1));
      EXPECT_NEAR(*sample(t, "pacelens_arrival_interval_seconds_sum", video),
                  want.histogram.sample_sum, 1e-9);
      EXPECT_EQ(sample(t, "pacelens_messages_total", {}), double(n));
      EXPECT_EQ(sample(t, "pacelens_bytes_total", {}), double(n * 1000));
      EXPECT_EQ(sample(t, "pacelens_lag_seconds", video), 0.04);
      EXPECT_EQ(sample(t, "pacelens_jitter_seconds", video), 0.02);
    }
  }
}

TEST(StreamMetrics, SessionCalls) {
  Feed f;
  // The feed runs just over a second so that a rate has been reported. Without a non-zero fps
  // first, the zeros expected after setUp(false) would prove nothing.
  for (uint32_t ts = 0; ts <= 1040; ts += 40) f.send(kVideo, ts, avcFrame(ts == 0), 1.0 + ts);
  f.m->setUp(true);
  f.m->ttff(0.25);
  f.m->failed("timeout");
  f.m->failed("http_status");
  f.m->failed("http_status");
  std::string t = f.text();
  EXPECT_EQ(sample(t, "pacelens_up", {}), 1.0);
  EXPECT_EQ(sample(t, "pacelens_ttff_seconds", {}), 0.25);
  EXPECT_EQ(sample(t, "pacelens_failures_total", {{"reason", "timeout"}}), 1.0);
  EXPECT_EQ(sample(t, "pacelens_failures_total", {{"reason", "http_status"}}), 2.0);
  EXPECT_GT(*sample(t, "pacelens_fps", {{"track", "video"}}), 0);

  // Going down must clear the rate gauges as well, since a gauge would otherwise go on showing the
  // last rate of a stream that has stopped.
  f.m->setUp(false);
  t = f.text();
  EXPECT_EQ(sample(t, "pacelens_up", {}), 0.0);
  EXPECT_EQ(sample(t, "pacelens_fps", {{"track", "video"}}), 0.0);
  EXPECT_EQ(sample(t, "pacelens_bitrate_bits_per_second", {{"track", "video"}}), 0.0);
}

// Each stream has its own series; the page names every family with its type (failures
// have a series once a reason is known).
TEST(Registry, StreamsHaveTheirOwnSeries) {
  Registry reg;
  auto a = reg.AddStream("rtmp://h/live/a", "rtmp");
  auto b = reg.AddStream("rtmp://h/live/b", "rtmp");
  a->connecting();
  a->setUp(true);
  const std::string t = reg.Text();
  EXPECT_EQ(sample(t, "pacelens_up", {}, "rtmp://h/live/a"), 1.0);
  // Stream b was added but never connected, so its series must already be there at 0 and stay
  // untouched by the calls on a.
  EXPECT_EQ(sample(t, "pacelens_up", {}, "rtmp://h/live/b"), 0.0);
  EXPECT_EQ(sample(t, "pacelens_connects_total", {}, "rtmp://h/live/b"), 0.0);
  for (const char* line :
       {"# TYPE pacelens_up gauge", "# TYPE pacelens_connects_total counter",
        "# TYPE pacelens_ttff_seconds gauge", "# TYPE pacelens_fps gauge",
        "# TYPE pacelens_bitrate_bits_per_second gauge", "# TYPE pacelens_lag_seconds gauge",
        "# TYPE pacelens_jitter_seconds gauge", "# TYPE pacelens_keyframe_interval_seconds gauge",
        "# TYPE pacelens_stalls_total counter", "# TYPE pacelens_stall_seconds_total counter",
        "# TYPE pacelens_anomalies_total counter", "# TYPE pacelens_bytes_total counter",
        "# TYPE pacelens_messages_total counter",
        "# TYPE pacelens_arrival_interval_seconds histogram"}) {
    // The newline makes the type match to the end of its line.
    EXPECT_THAT(t, HasSubstr(std::string(line) + "\n"));
  }
}

// The canary's publisher has series of its own: beside a play of the same URL, neither
// touches the other's.
TEST(Registry, ThePublisherHasItsOwnSeries) {
  Registry reg;
  auto play = reg.AddStream(kStream, "rtmp");
  auto publish = reg.AddPublisher(kStream, "rtmp");
  play->connecting();
  play->setUp(true);
  publish->connecting();
  std::string t = reg.Text();
  // Connecting alone counts an attempt but does not raise the up gauge.
  EXPECT_EQ(sample(t, "pacelens_publish_up", {}), 0.0);
  EXPECT_EQ(sample(t, "pacelens_publish_connects_total", {}), 1.0);
  EXPECT_EQ(sample(t, "pacelens_up", {}), 1.0);

  publish->setUp(true);
  publish->setUp(false);
  publish->failed("refused");
  publish->connecting();
  publish->failed("refused");
  publish->connecting();
  publish->setUp(true);
  t = reg.Text();
  EXPECT_EQ(sample(t, "pacelens_publish_up", {}), 1.0);
  EXPECT_EQ(sample(t, "pacelens_publish_connects_total", {}), 3.0);
  EXPECT_EQ(sample(t, "pacelens_publish_failures_total", {{"reason", "refused"}}), 2.0);
  // Comparing with nullopt demands that the play has no such series at all; a series at 0 would
  // fail.
  EXPECT_EQ(sample(t, "pacelens_failures_total", {{"reason", "refused"}}), std::nullopt);
  EXPECT_EQ(sample(t, "pacelens_connects_total", {}), 1.0);
}

TEST(ParseHostPort, Table) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", true, "127.0.0.1", 9464},
      {"0.0.0.0:0", true, "0.0.0.0", 0},
      {"localhost:65535", true, "127.0.0.1", 65535},
      {"[::1]:9464", true, "::1", 9464},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"127.0.0.1:94x", false, "", 0},
      {":9464", false, "", 0},
      {"example.org:9464", false, "", 0},
      {"::1:9464", false, "", 0},
      {"[::1]9464", false, "", 0},
      {"[::1:9464", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    // Both start with values no valid case expects, so an output that is never written shows up,
    // even for port 0. On failure the host must keep this text.
    std::string host = "unchanged";
    uint16_t port = 1;
    const Error err = ParseHostPort(c.text, host, port);
    EXPECT_EQ(err.ok(), c.ok) << c.text << ": " << err.text();
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    } else {
      EXPECT_TRUE(err.is(ErrorKind::kUrl)) << c.text;
      EXPECT_THAT(err.text(), HasSubstr("is not HOST:PORT")) << c.text;
      EXPECT_EQ(host, "unchanged");
    }
  }
}

TEST(Exporter, ServesThePageOnAFreePort) {
  std::unique_ptr<Exporter> ex;
  // Port 0 lets the system pick a free port, so parallel runs do not collide; port() must then
  // report the port really bound.
  ASSERT_TRUE(Exporter::Start("127.0.0.1:0", ex).ok());
  ASSERT_NE(ex->port(), 0);
  auto m = ex->AddStream(kStream, "rtmp");
  m->setUp(true);
  EXPECT_EQ(sample(test::httpGet(ex->port(), "/metrics"), "pacelens_up", {}), 1.0);
}

TEST(Exporter, ClearErrors) {
  std::unique_ptr<Exporter> first;
  ASSERT_TRUE(Exporter::Start("127.0.0.1:0", first).ok());
  // first has to stay alive through the next Start, as it holds the port that makes the second
  // listen fail.
  const std::string taken = "127.0.0.1:" + std::to_string(first->port());

  std::unique_ptr<Exporter> ex;
  Error err = Exporter::Start(taken, ex);
  EXPECT_TRUE(err.is(ErrorKind::kDial)) << err.text();
  EXPECT_EQ(err.text(), "cannot listen on " + taken + ": Address already in use");
  EXPECT_EQ(ex, nullptr);

  // The address is refused while parsing, so the error is kUrl and not the kDial of a failed
  // listen. Either way ex stays null.
  err = Exporter::Start("nowhere:1", ex);
  EXPECT_TRUE(err.is(ErrorKind::kUrl)) << err.text();
  EXPECT_EQ(ex, nullptr);
}

TEST(StreamMetrics, ProbeSeriesAppearWithTheFirstMarkedFrame) {
  // In microseconds: frame seq is stamped kSend + seq * 40000, which matches its 40 ms dts step.
  constexpr uint64_t kSend = 1765873232000000;
  Feed f;
  f.send(kVideo, 0, avcHeader(), 10);
  f.send(kVideo, 0, avcFrame(true), 11);
  // Looking for the bare name also rules out the family's HELP and TYPE lines, so an unmarked
  // stream shows no trace of the probe.
  EXPECT_THAT(f.text(), ::testing::Not(HasSubstr("pacelens_e2e_latency_seconds")));
  EXPECT_THAT(f.text(), ::testing::Not(HasSubstr("pacelens_frames_lost_total")));
  // Frames 0, 1, 1, 4 aged 20, 20, 20, 3000 ms: two lost, one repeated.
  const std::pair<uint64_t, double> frames[] = {{0, 20}, {1, 20}, {1, 20}, {4, 3000}};
  for (const auto& [seq, age] : frames) {
    AVPacket p = packet(kVideo, uint32_t(40 + seq * 40),
                        analysis::test::markedAvcFrame(false, kSend + seq * 40000, seq));
    // Goes past send() to pass the receiving clock as well, in microseconds. Latency is that clock
    // minus the frame's stamp, not the arrival: frame 4 arrives at 210 ms on the run's clock but
    // counts as 3 s old.
    f.a->packet(p, 50.0 + double(seq) * 40, kSend + seq * 40000 + uint64_t(age * 1000));
  }
  const std::string t = f.text();
  // The repeated frame is measured too, so there are four samples. Buckets are cumulative: three
  // at 0.02 s appear from 0.025 on, and the one at 3 s joins at 5.
  EXPECT_EQ(sample(t, "pacelens_e2e_latency_seconds_count", {}), 4);
  EXPECT_EQ(sample(t, "pacelens_e2e_latency_seconds_bucket", {{"le", "0.01"}}), 0);
  EXPECT_EQ(sample(t, "pacelens_e2e_latency_seconds_bucket", {{"le", "0.025"}}), 3);
  EXPECT_EQ(sample(t, "pacelens_e2e_latency_seconds_bucket", {{"le", "2.5"}}), 3);
  EXPECT_EQ(sample(t, "pacelens_e2e_latency_seconds_bucket", {{"le", "5"}}), 4);
  EXPECT_EQ(sample(t, "pacelens_e2e_latency_seconds_bucket", {{"le", "30"}}), 4);
  EXPECT_EQ(sample(t, "pacelens_frames_lost_total", {}), 2);
  EXPECT_EQ(sample(t, "pacelens_frames_duplicated_total", {}), 1);

  // A new connection's analysis counts from 0 again; the counters go on.
  f.connect();
  // The fresh analysis takes 100 as its starting point, so the numbers between 4 and 100 are not
  // lost. Only 101 is missing, which lifts the counter from 2 to 3.
  for (uint64_t seq : {100, 102}) {
    AVPacket p = packet(kVideo, uint32_t(seq * 40),
                        analysis::test::markedAvcFrame(seq == 100, kSend + seq * 40000, seq));
    f.a->packet(p, double(seq) * 40, kSend + seq * 40000 + 20000);
  }
  EXPECT_EQ(sample(f.text(), "pacelens_frames_lost_total", {}), 3);
}

}  // namespace
}  // namespace pacelens::metrics
