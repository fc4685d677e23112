/*
 * Plays a short FLV stream from a loopback HTTP server through PlaySession and checks both the
 * PlayResult that Run returns and the callbacks its sinks receive. A recording sink keeps
 * lifecycle calls, analysis events and frame timestamps in separate lists, so each order can be
 * compared on its own. The cases cover the server's end, a count limit, URLs that cannot start,
 * Interrupt and End before or during a play, and several sessions sharing one fiber loop. Sinks
 * are attached before Run and must outlive it.
 */
#include "tools/pacelens/play/play_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "loopback/web_server.h"
#include "tests/support/flv_fixture.h"
#include "tests/tools/analysis/timeline.h"
#include "utils/fiber.h"

namespace pacelens {
namespace {

using namespace std::chrono_literals;

std::string bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// An AVC stream of a sequence header and `frames` frames 40 ms apart, the first a
// keyframe; the server closes after it.
std::string avcStream(int frames) {
  // Tag type 9 is FLV video. The sequence header goes out at timestamp 0, the same as the first
  // frame.
  std::string s = test::FlvHeader() + test::FlvTag(9, 0, bytes(analysis::test::avcHeader()));
  for (int i = 0; i < frames; ++i) {
    s += test::FlvTag(9, uint32_t(i * 40), bytes(analysis::test::avcFrame(i == 0)));
  }
  return s;
}

// What a sink saw, in order.
struct Recorder : PlaySink {
  std::vector<std::string> calls;
  std::vector<std::string> events;  // the analysis's, by name
  std::vector<uint32_t> dts;
  // Packets whose lagMs is set. The sequence header has none, so avcStream(5) gives six packets
  // but a count of 5.
  int coded = 0;
  std::string label;
  std::optional<PlayResult> finished;
  void opening(const PlayTarget& t) override {
    calls.push_back("opening");
    label = std::string(t.transport->label);
  }
  void playing() override { calls.push_back("playing"); }
  void frame(const MediaFrame& f, PlayClock::time_point) override { dts.push_back(f.dts); }
  void phase(std::string_view name, double) override { events.emplace_back(name); }
  void packet(const analysis::PacketEvent& e) override {
    coded += e.lagMs ? 1 : 0;
    events.push_back("packet");
  }
  void rate(const analysis::RateEvent&) override { events.push_back("rate"); }
  void stall(const analysis::StallEvent&) override { events.push_back("stall"); }
  void anomaly(const analysis::AnomalyEvent&) override { events.push_back("anomaly"); }
  void ended() override { calls.push_back("ended"); }
  void finish(const PlayResult& r) override {
    calls.push_back("finish");
    finished = r;
  }
};

class PlaySessionTest : public ::testing::Test {
 protected:
  // The handler ignores its argument, so every session gets the same five-frame stream.
  loopback::HttpServer http{[](const std::string&) {
    return loopback::Respond(200, avcStream(5), {"Content-Type: video/x-flv"});
  }};
  // Must stay below http: members initialise in declaration order and this one reads the server's
  // port.
  std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/live/s.flv";
};

TEST_F(PlaySessionTest, PlaysToTheServersEndThroughEverySink) {
  Recorder a, b;
  // One sink comes through the constructor and the other through AddSink, both before Run, so the
  // two must record the same things.
  PlaySession play(url, PlaySettings{}, {&a});
  play.AddSink(&b);
  PlayResult r = play.Run();
  EXPECT_EQ(r.end.reason, EndReason::kEndedByServer) << r.err.text();
  EXPECT_EQ(r.end.kind, ErrorKind::kEOF);
  EXPECT_EQ(r.summary.video.frames, 5);
  // The sequence header counts here but not as a frame: 5 + 1 = 6.
  EXPECT_EQ(r.summary.video.count, 6);
  r.exitStatus = 7;  // the caller's to set
  // Finish hands the sinks the caller's edited result, which is how the 7 set after Run reaches
  // them.
  play.Finish(r);
  // The analysis's events, the phases first, to every sink in the same order.
  ASSERT_GE(a.events.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(a.events.begin(), a.events.begin() + 4),
            (std::vector<std::string>{"resolve", "connect", "handshake", "play_start"}));
  EXPECT_EQ(a.events, b.events);
  for (const Recorder* s : {&a, &b}) {
    EXPECT_EQ(s->calls, (std::vector<std::string>{"opening", "playing", "ended", "finish"}));
    // The first 0 is the sequence header, the second the keyframe; then 40 ms steps up to 4 * 40 =
    // 160.
    EXPECT_EQ(s->dts, (std::vector<uint32_t>{0, 0, 40, 80, 120, 160}));
    EXPECT_EQ(s->coded, 5);
    EXPECT_EQ(s->label, "http/ws-flv");
    ASSERT_TRUE(s->finished);
    EXPECT_EQ(s->finished->exitStatus, 7);
  }
}

TEST_F(PlaySessionTest, ACountIsALimitAndNoAnalysisMeansNoEvents) {
  Recorder rec;
  PlaySettings settings;
  settings.count = 3;
  settings.analyse = false;
  PlaySession play(url, settings, {&rec});
  const PlayResult r = play.Run();
  EXPECT_EQ(r.end.reason, EndReason::kLimitReached);
  EXPECT_FALSE(r.err);
  // The limit includes the sequence header, so these three are the header and the first two
  // frames.
  EXPECT_EQ(rec.dts.size(), 3u);
  EXPECT_EQ(rec.coded, 0);
}

TEST_F(PlaySessionTest, WhatCannotStartSaysWhyByKind) {
  struct Case {
    std::string url;
    std::string text;
  } cases[] = {
      {"rtmp://[::1/live", "parse \"rtmp://[::1/live\": "},
      {"ftp://h/x",
       "unsupported scheme \"ftp\", the supported schemes are " + std::string(kSupportedSchemes)},
  };
  for (const Case& c : cases) {
    Recorder rec;
    PlaySettings settings;
    settings.transportLines = false;
    PlaySession play(c.url, settings, {&rec});
    const PlayResult r = play.Run();
    EXPECT_EQ(r.end.reason, EndReason::kCouldNotStart) << c.url;
    EXPECT_EQ(r.end.kind, ErrorKind::kUrl) << c.url;
    // Searching backwards from position 0 can match only there, so this is a starts-with check;
    // the rest of a parse error's text is left open.
    EXPECT_EQ(r.err.text().rfind(c.text, 0), 0u) << r.err.text();
    EXPECT_TRUE(rec.calls.empty()) << c.url;  // no player, no opening
  }
}

TEST_F(PlaySessionTest, AnInterruptBeforeTheStartEndsThePlayAtOnce) {
  PlaySettings settings;
  settings.transportLines = false;
  PlaySession play(url, settings, {});
  // The interrupt precedes Run and must still be in force when Run opens the play.
  play.Interrupt();
  const PlayResult r = play.Run();
  EXPECT_EQ(r.end.reason, EndReason::kCouldNotStart);
  EXPECT_EQ(r.err.text(), "play interrupted");
}

// End while playing (here at the first frame) is a limit, as a probe run's end is: no
// error, and nothing read after it; before the start it fails the opening as an
// interrupt does.
TEST_F(PlaySessionTest, AnEndIsALimitWhilePlaying) {
  struct EndAtFirstFrame : PlaySink {
    PlaySession* play = nullptr;
    int frames = 0;
    void frame(const MediaFrame&, PlayClock::time_point) override {
      // Counting goes on after End, so a frame delivered later would push the total above 1.
      if (frames++ == 0) play->End();
    }
  } sink;
  PlaySettings settings;
  settings.transportLines = false;
  PlaySession play(url, settings, {&sink});
  // Set after construction because session and sink each need the other; it must be in place
  // before Run delivers a frame.
  sink.play = &play;
  const PlayResult r = play.Run();
  EXPECT_EQ(r.end.reason, EndReason::kLimitReached);
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(sink.frames, 1);

  PlaySession early(url, settings, {});
  early.End();
  EXPECT_EQ(early.Run().end.reason, EndReason::kCouldNotStart);
}

// Many plays as fibers of one loop, as a watch or a load runs them.
TEST_F(PlaySessionTest, ManyPlaysRunAsFibersOfOneLoop) {
  constexpr int kPlays = 8;
  std::vector<std::unique_ptr<Recorder>> recs;
  std::vector<std::unique_ptr<PlaySession>> plays;
  // Sized up front, so each fiber writes its own slot and the vector never reallocates under them.
  std::vector<PlayResult> results(kPlays);
  for (int i = 0; i < kPlays; ++i) {
    recs.push_back(std::make_unique<Recorder>());
    // The session is given a plain pointer; holding recorders by unique_ptr keeps that address
    // valid while recs grows.
    plays.push_back(std::make_unique<PlaySession>(url, PlaySettings{},
                                                  std::vector<PlaySink*>{recs.back().get()}));
  }
  {
    fiber::Loop loop;
    std::vector<fiber::Handle> fibers;
    for (int i = 0; i < kPlays; ++i) {
      // i is captured by value because the loop variable moves on and is gone by the time the
      // fibers are joined.
      fibers.push_back(loop.Spawn([&, i] { results[i] = plays[i]->Run(); }));
    }
    // All fibers are joined before the loop is destroyed and before the results are read below.
    for (fiber::Handle& f : fibers) f.Join();
  }
  for (int i = 0; i < kPlays; ++i) {
    EXPECT_EQ(results[i].end.reason, EndReason::kEndedByServer) << i << results[i].err.text();
    EXPECT_EQ(recs[i]->dts.size(), 6u) << i;
  }
}

}  // namespace
}  // namespace pacelens
