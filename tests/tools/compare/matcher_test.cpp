#include "tools/pacelens/compare/matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/flv/codec.h"
#include "tests/tools/analysis/timeline.h"

namespace pacelens::compare {
namespace {

using analysis::test::packet;

FrameKey key(uint8_t type, uint32_t dts, bool keyframe, uint32_t size, uint64_t hash) {
  FrameKey k;
  k.type = type;
  k.dts = dts;
  k.keyframe = keyframe;
  k.size = size;
  k.hash = hash;
  return k;
}

// A synthetic live stream: video at 25 fps with a keyframe every 50 frames, audio every
// 23 ms, each frame's payload its own. Frame i of the timeline is sent at its dts.
struct Sent {
  FrameKey key;
  double at = 0;    // when the origin sent it (ms)
  int videoN = -1;  // the video frame's number
};

std::vector<Sent> stream(double seconds, uint32_t dts0 = 0) {
  std::vector<Sent> out;
  int v = 0, a = 0;
  while (true) {
    const double vt = v * 40.0, at = a * 23.0;
    if (std::min(vt, at) >= seconds * 1000) break;
    Sent s;
    if (vt <= at) {
      s.key = key(flv::kTagVideo, uint32_t(dts0 + vt), v % 50 == 0, uint32_t(1000 + v % 7),
                  0x1000 + uint64_t(v));
      s.at = vt;
      s.videoN = v++;
    } else {
      s.key = key(flv::kTagAudio, uint32_t(dts0 + at), false, 200, 0x900000 + uint64_t(a));
      s.at = at;
      a++;
    }
    out.push_back(s);
  }
  return out;
}

struct Events : Listener {
  std::vector<double> delays;
  std::vector<std::pair<Side, uint32_t>> only_;
  std::vector<OffsetChange> changes;
  void matched(uint8_t, uint32_t, double d) override { delays.push_back(d); }
  void only(Side s, uint8_t, uint32_t dts) override { only_.push_back({s, dts}); }
  void offsetChanged(const OffsetChange& c) override { changes.push_back(c); }
};

// Feeds the two sides in order of arrival (the reference first at equal times) and
// finishes. thisSide's frames arrive at their `at` plus delay.
struct Pair {
  Events events;
  Matcher m{&events};
  void run(const std::vector<Sent>& reference, const std::vector<Sent>& other, double delayMs,
           bool finish = true) {
    size_t i = 0, j = 0;
    while (i < reference.size() || j < other.size()) {
      const bool refFirst =
          j == other.size() || (i < reference.size() && reference[i].at <= other[j].at + delayMs);
      if (refFirst) {
        m.frame(Side::kReference, reference[i].key, reference[i].at);
        ++i;
      } else {
        m.frame(Side::kThis, other[j].key, other[j].at + delayMs);
        ++j;
      }
    }
    if (finish) m.finish();
  }
};

std::vector<Sent> without(std::vector<Sent> s, const std::function<bool(const Sent&)>& drop) {
  std::erase_if(s, drop);
  return s;
}

std::vector<Sent> shifted(std::vector<Sent> s, int64_t dtsShift) {
  for (Sent& f : s) f.key.dts = uint32_t(int64_t(f.key.dts) + dtsShift);
  return s;
}

TEST(Matcher, SameFramesLaterAreAllMatchedWithTheirDelay) {
  const auto a = stream(10);
  for (double delay : {120.0, -35.0}) {  // behind the reference, and ahead of it
    SCOPED_TRACE(delay);
    Pair p;
    p.run(a, a, delay);
    const Figures f = p.m.figures();
    EXPECT_EQ(f.matched, int64_t(a.size()));
    EXPECT_EQ(f.onlyInReference, 0);
    EXPECT_EQ(f.onlyInThis, 0);
    ASSERT_TRUE(f.dtsOffsetMs);
    EXPECT_EQ(*f.dtsOffsetMs, 0);
    EXPECT_EQ(f.offsetChangeCount, 1);  // found once
    ASSERT_TRUE(f.delayMs);
    EXPECT_DOUBLE_EQ(f.delayMs->min, delay);
    EXPECT_DOUBLE_EQ(f.delayMs->max, delay);
    EXPECT_DOUBLE_EQ(f.delayMs->last, delay);
    EXPECT_NEAR(f.delayMs->p50, delay, std::abs(delay) * 0.005);
    EXPECT_NEAR(f.delayMs->p95, delay, std::abs(delay) * 0.005);
  }
}

TEST(Matcher, DroppedFramesAndShiftedTimestamps) {
  const auto a = stream(12);
  // Every 7th inter frame dropped, every timestamp 10 s later.
  auto dropped = [](const Sent& s) {
    return s.videoN > 0 && s.videoN % 50 != 0 && s.videoN % 7 == 0;
  };
  int64_t drops = 0;
  for (const Sent& s : a) drops += dropped(s);
  Pair p;
  p.run(a, shifted(without(a, dropped), 10000), 80, false);
  // Each drop counts as soon as a later frame has matched, not only at the end.
  EXPECT_EQ(p.m.figures().onlyInReference, drops);
  p.m.ended(Side::kReference);  // the other has come as far already
  EXPECT_TRUE(p.m.finished());
  const Figures f = p.m.figures();
  EXPECT_EQ(f.onlyInReference, drops);
  EXPECT_EQ(f.onlyInThis, 0);
  EXPECT_EQ(f.matched, int64_t(a.size()) - drops);
  ASSERT_TRUE(f.dtsOffsetMs);
  EXPECT_EQ(*f.dtsOffsetMs, 10000);
  ASSERT_EQ(p.events.changes.size(), 1u);
  EXPECT_EQ(p.events.changes[0].dts, 0u);  // found at the first keyframe
  // Each drop named with its dts.
  ASSERT_EQ(p.events.only_.size(), size_t(drops));
  for (const auto& [side, dts] : p.events.only_) {
    EXPECT_EQ(side, Side::kReference);
    EXPECT_EQ(dts % 280, 0u) << dts;  // 7 frames of 40 ms
  }
}

TEST(Matcher, CountsOnlyWhereBothPlayed) {
  const auto a = stream(10);
  struct Case {
    std::string why;
    std::function<bool(const Sent&)> drop;  // what the other side never had
  } cases[] = {
      // Audio from 3 s on, video from the next keyframe (4 s), as nginx-rtmp starts a
      // player that joins at 3 s.
      {"joined later",
       [](const Sent& s) { return s.at < 3000 || (s.videoN >= 0 && s.videoN < 100); }},
      {"ended earlier", [](const Sent& s) { return s.at >= 6000; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto b = without(a, c.drop);
    Pair p;
    p.run(a, b, 50);
    const Figures f = p.m.figures();
    EXPECT_EQ(f.matched, int64_t(b.size()));
    EXPECT_EQ(f.onlyInReference, 0);
    EXPECT_EQ(f.onlyInThis, 0);
  }
}

// The side that ends first waits for the other to come as far: ahead of the reference, its
// last frames match when the reference's copies come; behind it, the reference's last
// frames do once this side's come.
TEST(Matcher, TheEndWaitsForTheOtherSideToComeAsFar) {
  const auto a = stream(4);
  for (double delay : {-200.0, 200.0}) {
    SCOPED_TRACE(delay);
    const Side first = delay < 0 ? Side::kThis : Side::kReference;
    Events events;
    Matcher m(&events);
    // Both sides' frames in order of arrival; the first side to end says so after its last.
    std::vector<std::tuple<double, Side, const FrameKey*>> arrivals;
    for (const Sent& s : a) {
      arrivals.emplace_back(s.at, Side::kReference, &s.key);
      arrivals.emplace_back(s.at + delay, Side::kThis, &s.key);
    }
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const auto& x, const auto& y) { return std::get<0>(x) < std::get<0>(y); });
    size_t left = a.size();
    for (const auto& [at, side, key] : arrivals) {
      m.frame(side, *key, at);
      if (side == first && --left == 0) {
        m.ended(first);
        EXPECT_FALSE(m.finished());  // the other side's last 200 ms are still to come
      }
    }
    EXPECT_TRUE(m.finished());
    const Figures f = m.figures();
    EXPECT_EQ(f.matched, int64_t(a.size()));
    EXPECT_EQ(f.onlyInReference + f.onlyInThis, 0);
  }
  // Two sides that never matched have nothing to wait for.
  Matcher m;
  m.frame(Side::kReference, key(flv::kTagVideo, 0, true, 10, 1), 0);
  m.ended(Side::kReference);
  EXPECT_TRUE(m.finished());
}

TEST(Matcher, RepeatsAreExtraAndATimestampRestartIsAChange) {
  auto a = stream(8);
  // The other side repeats every 10th audio frame, and its timestamps start again at 0
  // from the keyframe at 4 s.
  std::vector<Sent> b;
  for (const Sent& s : a) {
    Sent t = s;
    if (s.at >= 4000) t.key.dts -= 4000;
    b.push_back(t);
    if (s.videoN < 0 && s.key.hash % 10 == 0) b.push_back(t);
  }
  int64_t repeats = int64_t(b.size() - a.size());
  Pair p;
  p.run(a, b, 30);
  const Figures f = p.m.figures();
  EXPECT_EQ(f.matched, int64_t(a.size()));
  EXPECT_EQ(f.onlyInThis, repeats);
  EXPECT_EQ(f.onlyInReference, 0);
  ASSERT_EQ(f.offsetChanges.size(), 2u);
  EXPECT_EQ(f.offsetChanges[0].offsetMs, 0);
  EXPECT_EQ(f.offsetChanges[1].offsetMs, -4000);
  EXPECT_EQ(f.offsetChanges[1].dts, 4000u);
  EXPECT_EQ(*f.dtsOffsetMs, -4000);
}

TEST(Matcher, MarkedFramesMatchByTheirCounter) {
  // The mark's send time differs in each copy, so the payloads do; the counter does not.
  auto a = stream(6);
  auto b = shifted(a, -2000);
  for (auto* s : {&a, &b}) {
    for (Sent& f : *s) {
      if (f.videoN < 0) continue;
      f.key.seq = uint64_t(f.videoN);
      f.key.hash ^= s == &a ? 1 : 2;
    }
  }
  Pair p;
  p.run(a, b, 15);
  const Figures f = p.m.figures();
  EXPECT_EQ(f.matched, int64_t(a.size()));
  EXPECT_EQ(f.onlyInReference + f.onlyInThis, 0);
  EXPECT_EQ(*f.dtsOffsetMs, -2000);
}

TEST(Matcher, AudioOnlyFindsTheOffsetFromAFrameOfItsOwn) {
  // Silence repeats one payload: those frames cannot say where the other side is.
  std::vector<Sent> a;
  for (int i = 0; i < 200; ++i) {
    const bool silent = i < 20 || i % 3 == 0;
    Sent s;
    s.key = key(flv::kTagAudio, uint32_t(i * 23), false, 200, silent ? 7u : 0x900000u + i);
    s.at = i * 23.0;
    a.push_back(s);
  }
  Pair p;
  p.run(a, shifted(a, 500), 40);
  const Figures f = p.m.figures();
  ASSERT_TRUE(f.dtsOffsetMs);
  EXPECT_EQ(*f.dtsOffsetMs, 500);
  EXPECT_EQ(f.offsetChangeCount, 1);
  EXPECT_EQ(f.onlyInReference + f.onlyInThis, 0);
  EXPECT_EQ(f.matched, 200);  // the silent frames too, by their dts
}

TEST(Matcher, AFrameWaitingLongerThanTheWindowIsMissing) {
  const auto a = stream(60);
  // The other side stops at 10 s and comes back at 50 s with what is live then.
  const auto b = without(a, [](const Sent& s) { return s.at >= 10000 && s.at < 50000; });
  Pair p;
  p.run(a, b, 0, false);
  // Before the end: what waited over 30 s counts already (10 s to 20 s at least).
  const int64_t early = p.m.figures().onlyInReference;
  EXPECT_GE(early, 10 * (25 + 43) - 2);
  p.m.finish();
  const Figures f = p.m.figures();
  EXPECT_EQ(f.onlyInReference, int64_t(a.size() - b.size()));
  EXPECT_EQ(f.onlyInThis, 0);
}

TEST(Matcher, MemoryIsBounded) {
  // Two sides that never match: each keeps at most maxFrames waiting.
  Events events;
  Matcher m(&events, Limits{30000, 100});
  const FrameKey k = key(flv::kTagVideo, 0, true, 10, 1);
  m.frame(Side::kReference, k, 0);
  m.frame(Side::kThis, k, 0);  // joined, offset 0
  for (uint32_t i = 1; i <= 1000; ++i) {
    m.frame(Side::kReference, key(flv::kTagVideo, i * 40, false, 10, 1000 + i), i);
    m.frame(Side::kThis, key(flv::kTagVideo, i * 40, false, 10, 5000 + i), i);
  }
  // The frames pushed out count already: they waited their turn in a full window.
  const Figures f = m.figures();
  EXPECT_EQ(f.onlyInReference, 900);
  EXPECT_EQ(f.onlyInThis, 900);
  m.finish();  // the rest came after the last match
  EXPECT_EQ(m.figures().onlyInReference, 900);
}

TEST(Matcher, KeyLeavesOutTheHeaderBytesServersRewrite) {
  // The same H.264 frame with another composition time, and as an Enhanced avc1 frame:
  // one key. A sequence header has none.
  std::vector<uint8_t> legacy = {0x27, 0x01, 0, 0, 40, 0, 0, 0, 2, 0x41, 0x9a};
  std::vector<uint8_t> retimed = {0x27, 0x01, 0, 0, 80, 0, 0, 0, 2, 0x41, 0x9a};
  std::vector<uint8_t> enhanced = {0xA1, 'a', 'v', 'c', '1', 0, 0, 40, 0, 0, 0, 2, 0x41, 0x9a};
  std::vector<uint8_t> other = {0x27, 0x01, 0, 0, 40, 0, 0, 0, 2, 0x41, 0x9b};
  MediaFrame f;
  auto keyOf = [&](std::vector<uint8_t> body) {
    const AVPacket p = packet(flv::kTagVideo, 1000, std::move(body));  // the frame views it
    ParseFrame(p, f);
    return KeyOf(f);
  };
  const auto k = keyOf(legacy);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size, 6u);
  EXPECT_FALSE(k->keyframe);
  EXPECT_EQ(keyOf(retimed)->hash, k->hash);
  EXPECT_EQ(keyOf(enhanced)->hash, k->hash);
  EXPECT_NE(keyOf(other)->hash, k->hash);
  EXPECT_FALSE(keyOf(analysis::test::avcHeader()));
  const AVPacket script = packet(flv::kTagScript, 0, {2, 0, 1, 'x'});
  ParseFrame(script, f);
  EXPECT_FALSE(KeyOf(f));
}

}  // namespace
}  // namespace pacelens::compare
