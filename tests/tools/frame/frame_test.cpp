#include "tools/pacelens/frame/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/analysis/timeline.h"

namespace pacelens {
namespace {

// The timeline fixtures: bodies of AVC and AAC messages, and packets around them.
namespace fx = analysis::test;

// An Enhanced multitrack video message (ManyTracks, avc1): track 1 a keyframe with
// composition time 5, track 2 an inter frame with 9.
std::vector<uint8_t> twoTrackVideo() {
  std::vector<uint8_t> b = {0x80 | (1 << 4) | 6,  // IsExHeader, keyframe, Multitrack
                            (1 << 4) | 1,         // ManyTracks, CodedFrames
                            'a',
                            'v',
                            'c',
                            '1'};
  for (uint8_t id : {1, 2}) {
    b.insert(b.end(), {id, 0, 0, 6, 0, 0, uint8_t(id == 1 ? 5 : 9), 0xAA, 0xBB, 0xCC});
  }
  return b;
}

TEST(ParseFrame, OneParseGivesWhatEveryReaderNeeds) {
  struct Case {
    std::string name;
    uint8_t type;
    std::vector<uint8_t> body;
    bool coded, keyframe;
    int32_t compositionTime;
    size_t tracks;
    bool sequenceHeader;  // of the first track
  } cases[] = {
      {"avc keyframe", 9, fx::avcFrame(true, 40), true, true, 40, 1, false},
      {"avc inter, negative cts", 9, fx::avcFrame(false, -20), true, false, -20, 1, false},
      {"avc sequence header", 9, fx::avcHeader(), false, false, 0, 1, true},
      {"avc end of sequence", 9, fx::avcEnd(), false, false, 0, 1, false},
      {"aac frame", 8, fx::aacFrame(), true, false, 0, 1, false},
      {"aac sequence header", 8, fx::aacHeader(), false, false, 0, 1, true},
      {"multitrack: any keyframe, the first cts", 9, twoTrackVideo(), true, true, 5, 2, false},
      {"metadata", 18, {2, 0, 1, 'x'}, false, false, 0, 0, false},
      {"empty video", 9, {}, false, false, 0, 1, false},
  };
  MediaFrame f;  // reused, as the players' loop does
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AVPacket pkt = fx::packet(c.type, 1234, c.body);
    ParseFrame(pkt, f);
    EXPECT_EQ(f.type, c.type);
    EXPECT_EQ(f.dts, 1234u);
    EXPECT_EQ(f.size, c.body.size());
    EXPECT_EQ(f.coded(), c.coded);
    EXPECT_EQ(f.keyframe(), c.keyframe);
    EXPECT_EQ(f.compositionTime(), c.compositionTime);
    ASSERT_EQ(f.media.tracks.size(), c.tracks);
    if (c.tracks > 0) {
      EXPECT_EQ(f.media.tracks[0].sequenceHeader, c.sequenceHeader);
    }
    // Views of the packet's bytes, never a copy.
    EXPECT_EQ(f.body.data(), pkt.Body.data());
    for (const flv::MediaTrack& t : f.media.tracks) {
      if (t.data.empty()) continue;
      EXPECT_GE(t.data.data(), pkt.Body.data());
      EXPECT_LE(t.data.data() + t.data.size(), pkt.Body.data() + pkt.Body.size());
    }
  }
}

TEST(ParseFrame, TheProbeMarkOfMarkedVideoOnly) {
  MediaFrame frame;
  ParseFrame(fx::packet(9, 40, fx::markedAvcFrame(false, 1765873232000001, 77)), frame);
  EXPECT_EQ(frame.mark, (flv::ProbeMark{1765873232000001, 77}));
  EXPECT_TRUE(frame.coded());
  // The reused frame forgets it on the next message.
  ParseFrame(fx::packet(9, 80, fx::avcFrame(false)), frame);
  EXPECT_FALSE(frame.mark);
  // The same bytes as audio are no video frame.
  std::vector<uint8_t> body = fx::markedAvcFrame(false, 1, 2);
  body[0] = 0xAF;
  ParseFrame(fx::packet(8, 80, body), frame);
  EXPECT_FALSE(frame.mark);
}

TEST(Wraps, ByTheTransportsRule) {
  using W = TimestampWrap;
  struct Case {
    W rule;
    uint32_t prev, next;
    bool wraps;
  } cases[] = {
      {W::k32Bit, 0xFFFFFFF0u, 0x10, true},     // forward across 2^32
      {W::k32Bit, 0x10, 0xFFFFFFF0u, false},    // a step back, not a wrap
      {W::k32Bit, 0xFFFFF0, 0x1000010, false},  // 0xFFFFFF means nothing here
      {W::kRtmpExtended, 0xFFFFF0, 0x1000010, true},
      {W::kRtmpExtended, 0xFFFFFF, 0x1000010, false},  // already extended
      {W::kRtmpExtended, 0xFFFFFFF0u, 0x10, true},
      {W::kRtmpExtended, 100, 100, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Wraps(c.rule, c.prev, c.next), c.wraps) << c.prev << " -> " << c.next;
  }
}

// Keyframe to keyframe, the short way round the wrap; no interval from nothing, a step
// back or a repeat, and the next counts from there.
TEST(KeyframeInterval, OneRuleForEveryOutput) {
  KeyframeInterval k;
  EXPECT_EQ(k.next(1000), std::nullopt);
  EXPECT_EQ(k.next(3000), 2000);
  EXPECT_EQ(k.next(2500), std::nullopt);
  EXPECT_EQ(k.next(2500), std::nullopt);
  EXPECT_EQ(k.next(4500), 2000);
  EXPECT_EQ(k.next(0xFFFFFF00u), std::nullopt);  // far back the short way
  EXPECT_EQ(k.next(0x100), 0x200);               // forward across 2^32
}

TEST(Jitter, Rfc3550) {
  Jitter j;
  EXPECT_EQ(j.ms(), std::nullopt);
  j.next(40, 40);
  EXPECT_EQ(j.ms(), 0.0);
  j.next(56, 40);  // 16 ms late: J = 16 / 16
  EXPECT_DOUBLE_EQ(*j.ms(), 1.0);
  j.next(24, 40);  // 16 ms early counts the same
  EXPECT_DOUBLE_EQ(*j.ms(), 1.0 + 15.0 / 16);
}

}  // namespace
}  // namespace pacelens
