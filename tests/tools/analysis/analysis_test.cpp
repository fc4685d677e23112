#include "tools/pacelens/analysis/analysis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/analysis/timeline.h"
#include "tools/pacelens/report.h"
#include "utils/log/log.h"

namespace pacelens::analysis {
namespace {

using test::aacFrame;
using test::aacHeader;
using test::avcEnd;
using test::avcFrame;
using test::avcHeader;
using test::mp3Frame;
using test::packet;
using test::Recorder;
using ::testing::ElementsAre;

constexpr uint8_t kAudio = 8;
constexpr uint8_t kVideo = 9;

// Sorenson H.263 (codec 2): frames need no sequence header, so a stream of frames alone
// is a complete stream.
std::vector<uint8_t> h263Frame(bool key, size_t size = 100) {
  std::vector<uint8_t> b(std::max<size_t>(size, 1), 0x55);
  b[0] = key ? 0x12 : 0x22;
  return b;
}

// A steady 25-fps stream, delivered in real time: the text report keeps its counting (a
// window counts the message that closed the one before it, a timestamp of 0 counts as
// "not set", and the sequence header counts as a message); the summary gives the true
// figures.
TEST(Analysis, SteadyStreamTextCountsAndTrueFigures) {
  std::vector<std::string> text;
  log::setWriter([&](std::string_view line) {
    const size_t tag = line.find("[D] ");
    const size_t reset = line.rfind("\33[0m");
    text.emplace_back(line.substr(tag + 4, reset - tag - 4));
  });
  Report rep;
  Recorder rec;
  Analysis a({}, &rec);
  auto feed = [&](AVPacket p, double arrival) {
    rep.print("rtmp", p);
    a.packet(p, arrival);
  };
  feed(packet(kVideo, 0, avcHeader()), 5.0);
  for (uint32_t ts = 0; ts < 6000; ts += 40) {
    feed(packet(kVideo, ts, avcFrame(ts % 2000 == 0, 0, 100)), 5.0 + ts);
  }
  a.finish(5.0 + 5960, true);
  log::setWriter(nullptr);

  std::vector<std::string> rateLines, keyframeLines;
  for (const std::string& l : text) {
    if (l.find("videoFps=") != std::string::npos) rateLines.push_back(l);
    if (l.find("keyframe interval") != std::string::npos) keyframeLines.push_back(l);
  }
  // Closed at 1040, 2080, 3120, 4160, 5200; the first also counts the header.
  ASSERT_EQ(rateLines.size(), 5u);
  EXPECT_EQ(rateLines[0], "rtmp videoFps=27 videoBitrate=20.4k/s");
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(rateLines[i], "rtmp videoFps=26 videoBitrate=20.3k/s");
  EXPECT_THAT(keyframeLines,
              ElementsAre("rtmp type=video pts=0 dts=0 size=100 keyframe interval=0",
                          "rtmp type=video pts=2000 dts=2000 size=100 keyframe interval=0",
                          "rtmp type=video pts=4000 dts=4000 size=100 keyframe interval=2000"));

  // The rate events are the text lines as numbers.
  ASSERT_EQ(rec.rates.size(), 5u);
  EXPECT_EQ(rec.rates[0].fps, 27);
  EXPECT_EQ(rec.rates[0].bitrate, (10u + 26 * 100) * 8);
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(rec.rates[i].track, Track::kVideo);
    EXPECT_EQ(rec.rates[i].fps, 26);
    EXPECT_EQ(rec.rates[i].bitrate, 26u * 100 * 8);
  }

  const Summary s = a.summary();
  const TrackSummary& v = s.video;
  EXPECT_EQ(v.count, 151);
  EXPECT_EQ(v.frames, 150);
  EXPECT_EQ(v.bytes, 15010u);
  ASSERT_TRUE(v.fps);  // seconds 0 to 4 are whole; 5000..5960 is not
  EXPECT_EQ(v.fps->mean, 25);
  EXPECT_EQ(v.fps->min, 25);
  EXPECT_EQ(v.fps->max, 25);
  ASSERT_TRUE(v.bitrate);
  EXPECT_EQ(v.bitrate->mean, 25 * 100 * 8);
  ASSERT_TRUE(v.keyframeIntervalMs);  // 0 -> 2000 -> 4000: the keyframe at 0 counts
  EXPECT_EQ(v.keyframeIntervalMs->min, 2000);
  EXPECT_EQ(v.keyframeIntervalMs->mean, 2000);
  EXPECT_EQ(v.keyframeIntervalMs->max, 2000);
  EXPECT_EQ(v.burstMs, 240);  // frames 0..240 arrived within 250 ms of the first
  EXPECT_EQ(v.speed, 1.0);
  ASSERT_TRUE(v.lagMs);
  EXPECT_EQ(v.lagMs->min, 0);
  EXPECT_EQ(v.lagMs->max, 0);
  EXPECT_EQ(v.jitterMs, 0);
  EXPECT_EQ(v.stallCount, 0);
  EXPECT_EQ(s.firstPacketMs, 5.0);
  EXPECT_EQ(s.firstVideoMs, 5.0);
  EXPECT_EQ(s.firstKeyframeMs, 5.0);
  EXPECT_FALSE(s.firstAudioMs);
  EXPECT_EQ(s.audio.count, 0);
  EXPECT_FALSE(s.audio.fps);
  EXPECT_FALSE(s.audio.lagMs);
  EXPECT_TRUE(rec.anomalies.empty());
}

// A GOP cache: the sequence header at timestamp 0, then the cached GOP from 10 s at once,
// then live frames in real time. The header is not a frame: no 10 s burst.
TEST(Analysis, GopCacheBurstThenRealTime) {
  Recorder rec;
  Analysis a({}, &rec);
  a.phase("play_start", 90);
  a.packet(packet(18, 0, {0x02}), 95);
  a.packet(packet(kVideo, 0, avcHeader()), 100);
  for (int i = 0; i < 50; ++i) {  // 10000..11960 within 25 ms
    a.packet(packet(kVideo, 10000 + 40 * i, avcFrame(i == 0)), 100 + 0.5 * i);
  }
  // Live from 12000 on: the publisher was at 11960 when the play began.
  for (int i = 0; i < 100; ++i) {
    a.packet(packet(kVideo, 12000 + 40 * i, avcFrame(i % 50 == 0)), 140 + 40 * i);
  }
  a.finish(4200, false);
  const Summary s = a.summary();
  const TrackSummary& v = s.video;
  EXPECT_EQ(v.count, 151);
  EXPECT_EQ(v.frames, 150);
  EXPECT_EQ(s.firstPacketMs, 95);
  EXPECT_EQ(s.firstVideoMs, 100);  // the first coded frame, not the header
  EXPECT_EQ(s.firstKeyframeMs, 100);
  // The cached 1960 ms and the live frames up to 12200, which arrived at 340.
  EXPECT_EQ(v.burstMs, 2200);
  ASSERT_TRUE(v.speed);
  EXPECT_DOUBLE_EQ(*v.speed, 5960.0 / 4000.0);
  ASSERT_TRUE(v.lagMs);
  EXPECT_EQ(v.lagMs->min, -1960);
  EXPECT_EQ(v.lagMs->max, 0);
  EXPECT_EQ(v.lagMs->last, -1960);
  EXPECT_EQ(v.stallCount, 0);
  EXPECT_TRUE(rec.anomalies.empty());
  EXPECT_THAT(s.phases, ElementsAre(std::pair<std::string, double>("play_start", 90)));
  EXPECT_EQ(s.durationMs, 4200);
  // Keyframes at 10000, 12000, 14000.
  ASSERT_TRUE(v.keyframeIntervalMs);
  EXPECT_EQ(v.keyframeIntervalMs->min, 2000);
  EXPECT_EQ(v.keyframeIntervalMs->max, 2000);
}

struct Step {
  uint8_t type;
  uint32_t ts;
  std::vector<uint8_t> body;
};

struct Expected {
  AnomalyKind kind;
  Track track;
  uint32_t dts;
  std::optional<uint32_t> prevDts;
};

struct AnomalyCase {
  std::string name;
  Settings settings;
  std::vector<Step> steps;  // arriving 10 ms apart
  std::vector<Expected> expected;
};

class AnomalyTable : public ::testing::TestWithParam<AnomalyCase> {};

TEST_P(AnomalyTable, ReportsEachAtItsMessage) {
  const AnomalyCase& c = GetParam();
  Recorder rec;
  Analysis a(c.settings, &rec);
  double at = 0;
  for (const Step& s : c.steps) a.packet(packet(s.type, s.ts, s.body), at += 10);
  a.finish(at, false);
  ASSERT_EQ(rec.anomalies.size(), c.expected.size());
  for (size_t i = 0; i < c.expected.size(); ++i) {
    SCOPED_TRACE(i);
    const AnomalyEvent& got = rec.anomalies[i];
    EXPECT_EQ(AnomalyName(got.kind), AnomalyName(c.expected[i].kind));
    EXPECT_EQ(got.track, c.expected[i].track);
    EXPECT_EQ(got.dts, c.expected[i].dts);
    EXPECT_EQ(got.prevDts, c.expected[i].prevDts);
  }
  // The summary counts what the events said.
  const Summary s = a.summary();
  for (size_t k = 0; k < kAnomalyKinds; ++k) {
    int64_t n = 0;
    for (const Expected& e : c.expected) n += size_t(e.kind) == k;
    EXPECT_EQ(s.audio.anomalies[k] + s.video.anomalies[k], n) << AnomalyName(AnomalyKind(k));
  }
}

Settings rtmp() {
  Settings s;
  s.wrap = TimestampWrap::kRtmpExtended;
  return s;
}

Settings jumpMs(double ms) {
  Settings s;
  s.jumpMs = ms;
  return s;
}

const AnomalyCase kAnomalyCases[] = {
    {"clean",
     {},
     {{kVideo, 0, avcHeader()},
      {kAudio, 0, aacHeader()},
      {kVideo, 0, avcFrame(true)},
      {kAudio, 0, aacFrame()},
      {kAudio, 23, aacFrame()},
      {kVideo, 40, avcFrame(false, 40)},
      {kVideo, 80, avcEnd()}},
     {}},
    {"dts backwards",
     {},
     {{kVideo, 0, avcHeader()},
      {kVideo, 0, avcFrame(true)},
      {kVideo, 40, avcFrame(false)},
      {kVideo, 80, avcFrame(false)},
      {kVideo, 60, avcFrame(false)}},
     {{AnomalyKind::kDtsBackwards, Track::kVideo, 60, 80}}},
    {"video duplicate, audio may repeat",
     {},
     {{kVideo, 0, avcHeader()},
      {kAudio, 0, aacHeader()},
      {kVideo, 0, avcFrame(true)},
      {kVideo, 40, avcFrame(false)},
      {kAudio, 23, aacFrame()},
      {kAudio, 23, aacFrame()},
      {kVideo, 40, avcFrame(false)}},
     {{AnomalyKind::kDtsDuplicate, Track::kVideo, 40, 40}}},
    {"jump above the limit, not at it",
     {},
     {{kAudio, 0, aacHeader()},
      {kAudio, 0, aacFrame()},
      {kAudio, 1000, aacFrame()},
      {kAudio, 2001, aacFrame()}},
     {{AnomalyKind::kDtsJump, Track::kAudio, 2001, 1000}}},
    {"pts before dts",
     {},
     {{kVideo, 0, avcHeader()},
      {kVideo, 100, avcFrame(true, 0)},
      {kVideo, 140, avcFrame(false, -40)}},
     {{AnomalyKind::kPtsBeforeDts, Track::kVideo, 140, 100}}},
    {"frame before sequence header, once per track; MP3 needs none",
     {},
     {{kAudio, 0, mp3Frame()},
      {kVideo, 0, avcFrame(true)},
      {kVideo, 40, avcFrame(false)},
      {kVideo, 80, avcHeader()},
      {kVideo, 80, avcFrame(true)}},
     {{AnomalyKind::kFrameBeforeSequenceHeader, Track::kVideo, 0, std::nullopt}}},
    {"sequence header changed, not when repeated",
     jumpMs(10000),
     {{kVideo, 0, avcHeader(0x64)},
      {kVideo, 0, avcFrame(true)},
      {kVideo, 2000, avcHeader(0x64)},
      {kVideo, 2000, avcFrame(true)},
      {kVideo, 4000, avcHeader(0x4d)},
      {kVideo, 4000, avcFrame(true)}},
     {{AnomalyKind::kSequenceHeaderChanged, Track::kVideo, 4000, 2000}}},
    {"32-bit wrap is a step forward",
     {},
     {{kVideo, 0, avcHeader()},
      {kVideo, 0xFFFFFFD8u, avcFrame(true)},
      {kVideo, 0, avcFrame(false)},
      {kVideo, 40, avcFrame(false)}},
     {{AnomalyKind::kTimestampWrap, Track::kVideo, 0, 0xFFFFFFD8u}}},
    {"RTMP crosses into extended timestamps",
     rtmp(),
     {{kAudio, 0, aacHeader()},
      {kAudio, 0xFFFFF0, aacFrame()},
      {kAudio, 0xFFFFFF, aacFrame()},
      {kAudio, 0x100000E, aacFrame()}},
     {{AnomalyKind::kTimestampWrap, Track::kAudio, 0xFFFFFF, 0xFFFFF0}}},
    {"0xFFFFFF is nothing special off RTMP",
     {},
     {{kAudio, 0, aacHeader()}, {kAudio, 0xFFFFF0, aacFrame()}, {kAudio, 0x100000E, aacFrame()}},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Kinds, AnomalyTable, ::testing::ValuesIn(kAnomalyCases),
                         [](const auto& info) {
                           std::string n;
                           for (char ch : info.param.name) n += std::isalnum(ch) ? ch : '_';
                           return n;
                         });

// av_skew: once when the skew passes the limit, on the leading track, again only after it
// came back under.
TEST(Analysis, AvSkewWithHysteresis) {
  Recorder rec;
  Analysis a(jumpMs(10000), &rec);
  double at = 0;
  auto audio = [&](uint32_t ts) { a.packet(packet(kAudio, ts, mp3Frame()), at += 10); };
  auto video = [&](uint32_t ts) { a.packet(packet(kVideo, ts, h263Frame(true)), at += 10); };
  video(0);
  for (uint32_t ts = 0; ts <= 1300; ts += 100) audio(ts);     // passes 1000 at 1100
  video(1000);                                                // back under
  for (uint32_t ts = 1400; ts <= 2200; ts += 100) audio(ts);  // passes again at 2100
  ASSERT_EQ(rec.anomalies.size(), 2u);
  EXPECT_EQ(rec.anomalies[0].kind, AnomalyKind::kAvSkew);
  EXPECT_EQ(rec.anomalies[0].track, Track::kAudio);
  EXPECT_EQ(rec.anomalies[0].dts, 1100u);
  EXPECT_EQ(rec.anomalies[0].prevDts, 1000u);
  EXPECT_EQ(rec.anomalies[0].skewMs, 1100);
  EXPECT_EQ(rec.anomalies[1].dts, 2100u);
  // Video leading.
  video(3400);
  ASSERT_EQ(rec.anomalies.size(), 2u);  // 3400 - 2200 = 1200, but still skewed from 2100
  audio(2300);                          // 1100 apart: still over
  audio(2500);                          // 900: under
  video(3600);                          // 1100: over again, video leads
  ASSERT_EQ(rec.anomalies.size(), 3u);
  EXPECT_EQ(rec.anomalies[2].track, Track::kVideo);
  EXPECT_EQ(rec.anomalies[2].dts, 3600u);
  EXPECT_EQ(a.summary().audio.anomalies[size_t(AnomalyKind::kAvSkew)], 2);
  EXPECT_EQ(a.summary().video.anomalies[size_t(AnomalyKind::kAvSkew)], 1);
}

// A relay that holds video for 2 s: one stall on video only, from the last frame before
// the gap; the frames that then arrive at once do not stall. A silence before the end is
// a stall only when the caller says the end was not the server's.
TEST(Analysis, StallsPerTrackAndAtTheEnd) {
  for (bool trailing : {false, true}) {
    SCOPED_TRACE(trailing);
    Recorder rec;
    Analysis a({}, &rec);
    for (uint32_t ts = 0; ts <= 4000; ts += 40) {
      const double arrival = ts <= 1000 ? ts : ts < 3100 ? 3000 + (ts - 1000) / 100.0 : ts;
      a.packet(packet(kVideo, ts, h263Frame(ts == 0)), arrival);
      a.packet(packet(kAudio, ts, mp3Frame()), ts);
    }
    a.finish(4000 + 1500, trailing);  // 1.5 s of silence before the end
    std::vector<StallEvent> video, audio;
    for (const StallEvent& e : rec.stalls) (e.track == Track::kVideo ? video : audio).push_back(e);
    ASSERT_EQ(video.size(), trailing ? 2u : 1u);
    EXPECT_EQ(video[0].atMs, 1000);
    EXPECT_EQ(video[0].gapMs, 2000.4);
    ASSERT_EQ(audio.size(), trailing ? 1u : 0u);
    const Summary s = a.summary();
    EXPECT_EQ(s.video.stallCount, trailing ? 2 : 1);
    EXPECT_EQ(s.video.stallLongestMs, 2000.4);
    if (trailing) {
      EXPECT_EQ(video[1].atMs, 4000);
      EXPECT_EQ(video[1].gapMs, 1500);
      EXPECT_EQ(audio[0].gapMs, 1500);
      EXPECT_DOUBLE_EQ(s.video.stallTotalMs, 3500.4);
    }
    EXPECT_EQ(s.durationMs, 5500);
    EXPECT_LT(s.video.lagMs->min, 0.001);
    EXPECT_NEAR(s.video.lagMs->max, 2000 - 40 + 0.4, 1e-9);  // the frame at 1040
  }
}

// The stall limit is a setting; a gap at the limit is not a stall.
TEST(Analysis, StallLimitIsExclusive) {
  Settings st;
  st.stallMs = 500;
  Analysis a(st);
  a.packet(packet(kAudio, 0, mp3Frame()), 0);
  a.packet(packet(kAudio, 23, mp3Frame()), 500);
  a.packet(packet(kAudio, 46, mp3Frame()), 1000.5);
  EXPECT_EQ(a.summary().audio.stallCount, 1);
}

// Events of one message: the rate window it closes, its packet line(s), then what it
// showed. A multitrack message gives a packet event per track and counts once.
TEST(Analysis, EventOrderAndMultitrack) {
  Recorder rec;
  Analysis a({}, &rec);
  a.packet(packet(kVideo, 10, h263Frame(true)), 0);
  a.packet(packet(kVideo, 20, h263Frame(false)), 1);
  rec.order.clear();
  a.packet(packet(kVideo, 1, h263Frame(false)), 2);  // closes the window, steps back
  EXPECT_THAT(rec.order, ElementsAre("rate", "packet", "anomaly"));

  // ManyTracks of avc1 coded frames, a keyframe: track 0 and track 2, 5 bytes each.
  const std::vector<uint8_t> multi{0x96, 0x11, 'a', 'v', 'c', '1', 0, 0, 0, 5, 0, 0,
                                   0x28, 1,    2,   2,   0,   0,   5, 0, 0, 0, 1, 2};
  rec.packets.clear();
  a.packet(packet(kVideo, 500, multi), 3);
  ASSERT_EQ(rec.packets.size(), 2u);
  EXPECT_EQ(rec.packets[0].track, 0);
  EXPECT_EQ(rec.packets[0].pts, 540);
  EXPECT_EQ(rec.packets[0].size, 5u);
  EXPECT_EQ(rec.packets[0].codec, "AVC");
  EXPECT_TRUE(rec.packets[0].keyframe);
  EXPECT_EQ(rec.packets[1].track, 2);
  EXPECT_EQ(rec.packets[1].pts, 500);
  EXPECT_EQ(a.summary().video.count, 4);
  EXPECT_EQ(a.summary().video.frames, 4);
}

// -an and -vn: the filtered track is neither reported nor analysed.
TEST(Analysis, FiltersLeaveTheTrackOut) {
  Settings st;
  st.ignoreAudio = true;
  Recorder rec;
  Analysis a(st, &rec);
  a.packet(packet(kAudio, 0, aacFrame()), 1);
  a.packet(packet(kVideo, 0, h263Frame(true)), 2);
  EXPECT_EQ(rec.packets.size(), 1u);
  const Summary s = a.summary();
  EXPECT_EQ(s.firstPacketMs, 1);
  EXPECT_EQ(s.audio.count, 0);
  EXPECT_EQ(s.video.count, 1);
}

}  // namespace
}  // namespace pacelens::analysis
