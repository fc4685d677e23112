#include "tools/pacelens/analysis/e2e.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/analysis/timeline.h"
#include "tools/pacelens/analysis/analysis.h"

namespace pacelens::analysis {
namespace {

constexpr uint64_t kT0 = 1765873232000000;  // a send time, microseconds since the epoch

// Frame n sent at kT0 + n * 40 ms, arriving `ageMs` later, with the publisher's dts
// shifted by `shift`.
struct Arrival {
  uint64_t seq;
  double ageMs = 100;
  int64_t shift = 0;
};

E2e play(const std::vector<Arrival>& arrivals, std::vector<E2eFrame>* frames = nullptr) {
  E2e e2e;
  for (const Arrival& a : arrivals) {
    const uint64_t send = kT0 + a.seq * 40000;
    const E2eFrame f = e2e.frame({send, a.seq}, uint32_t(int64_t(a.seq * 40) + a.shift),
                                 send + uint64_t(a.ageMs * 1000));
    if (frames) frames->push_back(f);
  }
  return e2e;
}

TEST(E2e, CountsGapsRepeatsAndLateFrames) {
  struct Case {
    std::vector<uint64_t> seqs;
    int64_t lost, duplicated, reordered;
    std::string why;
  } cases[] = {
      {{0, 1, 2, 3}, 0, 0, 0, "in order"},
      {{10, 11, 14, 15}, 2, 0, 0, "a gap of two"},
      {{0, 1, 1, 2, 2, 2}, 0, 3, 0, "repeats of the newest"},
      {{0, 2, 1, 3}, 0, 0, 1, "one late frame fills its gap"},
      {{0, 2, 1, 1, 3}, 0, 1, 1, "a late frame, then again"},
      {{0, 3, 1, 4}, 1, 0, 1, "one of two missing arrives late"},
      {{5, 6, 2}, 0, 0, 1, "before the join: reordered, never lost"},
      {{5000, 5001, 0, 1, 3}, 1, 0, 0, "the publisher started again from 0"},
      {{0, 2000, 2001}, 1999, 0, 0, "a gap wider than the window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<Arrival> arrivals;
    for (uint64_t s : c.seqs) arrivals.push_back({s});
    const auto s = play(arrivals).summary();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->frames, int64_t(c.seqs.size()));
    EXPECT_EQ(s->joinSeq, c.seqs[0]);
    EXPECT_EQ(s->lost, c.lost);
    EXPECT_EQ(s->duplicated, c.duplicated);
    EXPECT_EQ(s->reordered, c.reordered);
  }
  EXPECT_FALSE(E2e().summary());
}

TEST(E2e, AgesAndTheirPercentiles) {
  // Ages 1..100 ms, one each, in a shuffled order: nearest-rank percentiles, within the
  // histogram's 0.5%.
  std::vector<Arrival> arrivals;
  for (uint64_t i = 0; i < 100; ++i) arrivals.push_back({i, double((i * 37) % 100 + 1)});
  std::vector<E2eFrame> frames;
  const auto s = play(arrivals, &frames).summary();
  ASSERT_TRUE(s && s->latencyMs);
  EXPECT_DOUBLE_EQ(*frames[1].e2eMs, 38);
  EXPECT_DOUBLE_EQ(s->latencyMs->min, 1);
  EXPECT_DOUBLE_EQ(s->latencyMs->max, 100);
  EXPECT_DOUBLE_EQ(s->latencyMs->mean, 50.5);
  EXPECT_NEAR(s->latencyMs->p50, 50, 0.25);
  EXPECT_NEAR(s->latencyMs->p95, 95, 0.5);
  EXPECT_NEAR(s->latencyMs->p99, 99, 0.5);

  // A host whose clock is behind the sender's sees negative ages; one value is exact.
  const auto neg = play({{0, -30}, {1, -10}, {2, -20}}).summary();
  EXPECT_DOUBLE_EQ(neg->latencyMs->min, -30);
  EXPECT_NEAR(neg->latencyMs->p50, -20, 0.1);
  EXPECT_DOUBLE_EQ(play({{0, 250}, {1, 250}}).summary()->latencyMs->p99, 250);

  // Without arrival times: counted, no ages.
  E2e unknown;
  EXPECT_FALSE(unknown.frame({kT0, 0}, 0, 0).e2eMs);
  EXPECT_FALSE(unknown.summary()->latencyMs);
}

TEST(E2e, TimestampRewriteReportedWhenSeenAndWhenItChanges) {
  std::vector<E2eFrame> frames;
  // A server that restarts the play's timestamps at 0 (offset -400 ms from frame 10),
  // then shifts them by a further 1000 ms; the last step wraps the 32-bit dts.
  const auto s = play({{10, 100, -400},
                       {11, 100, -400},
                       {12, 100, 600},
                       {13, 100, 600},
                       {14, 100, -int64_t(14 * 40) - 40}},
                      &frames)
                     .summary();
  std::vector<std::optional<int64_t>> changes;
  for (const E2eFrame& f : frames) changes.push_back(f.dtsOffsetChangedMs);
  EXPECT_EQ(changes, (std::vector<std::optional<int64_t>>{-400, {}, 600, {}, -600}));
  EXPECT_EQ(s->dtsOffsetMs, -600);
}

TEST(E2e, TheJoinIsTheFirstCounterAndHowManyFramesItWasBehind) {
  // A server that starts the player with its cached GOP: the first frame is 1.99 s old,
  // 49 frames behind the publisher's newest.
  auto s = play({{250, 1990}, {251, 1950}}).summary();
  EXPECT_EQ(s->joinSeq, 250u);
  EXPECT_EQ(s->joinBehindFrames, 49);
  s = play({{7, 12}}).summary();
  EXPECT_EQ(s->joinBehindFrames, 0);
}

TEST(E2eAnalysis, MarkedFramesGiveTheirCounterAgeAndRewrite) {
  test::Recorder rec;
  Analysis a({}, &rec);
  a.packet(test::packet(9, 0, test::avcHeader()), 1);
  // Frames 3, 4, 6 with dts rewritten to 0, 40, 120; the arrival 25 ms after sending.
  for (uint64_t seq : {3, 4, 6}) {
    const uint64_t send = kT0 + seq * 40000;
    a.packet(test::packet(9, uint32_t((seq - 3) * 40), test::markedAvcFrame(seq == 3, send, seq)),
             double(seq * 40), send + 25000);
  }
  a.packet(test::packet(9, 160, test::avcFrame(false)), 170);  // no mark
  a.finish(200, false);

  ASSERT_EQ(rec.packets.size(), 5u);
  EXPECT_FALSE(rec.packets[0].seq);
  EXPECT_EQ(rec.packets[1].seq, 3u);
  EXPECT_EQ(rec.packets[3].seq, 6u);
  EXPECT_DOUBLE_EQ(*rec.packets[2].e2eMs, 25);
  EXPECT_FALSE(rec.packets[4].seq);
  EXPECT_FALSE(rec.packets[4].e2eMs);
  ASSERT_EQ(rec.dtsOffsets.size(), 1u);
  EXPECT_EQ(rec.dtsOffsets[0].offsetMs, -120);
  EXPECT_EQ(rec.order[2], "dts_offset");  // after its frame's packet event

  const Summary s = a.summary();
  ASSERT_TRUE(s.e2e);
  EXPECT_EQ(s.e2e->frames, 3);
  EXPECT_EQ(s.e2e->lost, 1);
  EXPECT_EQ(s.e2e->dtsOffsetMs, -120);
  EXPECT_DOUBLE_EQ(s.e2e->latencyMs->max, 25);

  // An unmarked stream has no e2e part.
  Analysis plain;
  plain.packet(test::packet(9, 0, test::avcFrame(true)), 1);
  EXPECT_FALSE(plain.summary().e2e);
}

}  // namespace
}  // namespace pacelens::analysis
