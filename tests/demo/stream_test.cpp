/*
 * Checks streams and their pacing below the transport level, without starting a player. Streams
 * built by the generator or loaded from an FLV file are drained through a cursor into a vector of
 * tags, and the tests then read tag bodies byte by byte at fixed offsets. Small helpers decode the
 * AVC layout, so tests that cover HEVC rely on the FLV parser or compare against the leading byte.
 * The file tests write FLV bytes made from a generated stream to a temporary path, sometimes
 * damaged first, and load them back. The pacer test runs each timed wait on its own thread and
 * moves a manual clock by hand.
 */
#include "tools/pacelens-source/stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <set>

#include "protocol/flv/probe_mark.h"
#include "tests/support/timing.h"
#include "utils/bytes.h"
#include "utils/clock.h"

namespace pacelens::source {
namespace {

using std::chrono::milliseconds;

// The size cap keeps an endless stream from looping here forever; a finite stream shorter than
// 100000 tags comes back whole.
std::vector<Tag> allTags(std::shared_ptr<const Stream> stream) {
  std::vector<Tag> tags;
  Stream::Cursor cursor(std::move(stream));
  Tag tag;
  while (cursor.next(tag) && tags.size() < 100000) tags.push_back(tag);
  return tags;
}

// Reads the 24-bit big-endian composition offset after the two leading bytes of an AVC body. Bytes
// 00 00 A0 give 160 ms. There is no sign extension, and the body must have at least five bytes.
uint32_t cts(const Tag& t) {
  return uint32_t(t.data[2]) << 16 | uint32_t(t.data[3]) << 8 | t.data[4];
}
// 0x17 is frame type 1 (key) in the high nibble and codec 7 (AVC) in the low one. The second byte
// must be 1, since a sequence header also starts with 0x17 but has 0 there.
bool isKey(const Tag& t) { return t.type == 9 && t.data[0] == 0x17 && t.data[1] == 1; }
// AVC and AAC bodies both hold the packet type in their second byte, with 0 for a sequence header.
// Script tags must be excluded first: their second byte is the high byte of a string length, which
// is 0 for onMetaData.
bool isSequenceHeader(const Tag& t) { return t.type != 18 && t.data[1] == 0; }

// The NAL units of an AVCC video tag body (4-byte lengths after the 5-byte header).
std::vector<std::vector<uint8_t>> nalUnits(const Tag& t) {
  std::vector<std::vector<uint8_t>> units;
  size_t pos = 5;
  while (pos + 4 <= t.data.size()) {
    // The bytes are widened before the shift, because a byte of 0x80 or more shifted by 24 as a
    // plain int would not fit.
    const size_t n = size_t(t.data[pos]) << 24 | size_t(t.data[pos + 1]) << 16 |
                     size_t(t.data[pos + 2]) << 8 | t.data[pos + 3];
    pos += 4;
    if (pos + n > t.data.size()) break;
    units.emplace_back(t.data.begin() + long(pos), t.data.begin() + long(pos + n));
    pos += n;
  }
  // One to three stray bytes after the last unit end the loop too, and show up here as a mismatch.
  EXPECT_EQ(pos, t.data.size()) << "NAL lengths must cover the body exactly";
  return units;
}

TEST(GeneratedStream, StartsWithMetadataAndBothSequenceHeaders) {
  const auto tags = allTags(Stream::Generated(1));
  ASSERT_GE(tags.size(), 3u);
  EXPECT_EQ(tags[0].type, 18);
  const std::string meta(tags[0].data.begin(), tags[0].data.end());
  // The explicit length is needed because the literal contains a zero byte. It is 1 byte of string
  // marker, 2 of length (0x000a = 10) and the 10 letters of the name.
  EXPECT_EQ(meta.substr(0, 13), std::string("\x02\x00\x0aonMetaData", 13));
  EXPECT_NE(meta.find("framerate"), std::string::npos);
  // 00 00 09 is the AMF0 end-of-object marker: an empty key followed by type 9.
  EXPECT_EQ(meta.substr(meta.size() - 3), std::string("\x00\x00\x09", 3));

  // AVC: keyframe + sequence header, then a configuration record for High profile with
  // one SPS and one PPS whose lengths add up to the record.
  const Tag& avc = tags[1];
  ASSERT_EQ(avc.type, 9);
  ASSERT_GT(avc.data.size(), 16u);
  EXPECT_EQ(std::vector<uint8_t>(avc.data.begin(), avc.data.begin() + 6),
            (std::vector<uint8_t>{0x17, 0, 0, 0, 0, 1}));
  EXPECT_EQ(avc.data[6], 100);
  // The record starts at byte 5, so its SPS count is byte 10, the SPS length bytes 11 and 12, and
  // the SPS itself begins at 13. The PPS count, length and data follow directly behind it.
  const size_t spsLen = size_t(avc.data[11]) << 8 | avc.data[12];
  EXPECT_EQ(avc.data[13], 0x67);
  const size_t ppsAt = 13 + spsLen;
  // Stops the test before a wrong SPS length can send the reads below past the body.
  ASSERT_LT(ppsAt + 3, avc.data.size());
  EXPECT_EQ(avc.data[ppsAt], 1);
  const size_t ppsLen = size_t(avc.data[ppsAt + 1]) << 8 | avc.data[ppsAt + 2];
  EXPECT_EQ(avc.data[ppsAt + 3], 0x68);
  // The last 4 bytes are the High profile extension of the record: chroma format, two bit depths
  // and the count of SPS extensions.
  EXPECT_EQ(avc.data.size(), ppsAt + 3 + ppsLen + 4);

  EXPECT_EQ(tags[2].type, 8);
  // 0x12 0x10 is the AudioSpecificConfig for AAC-LC (type 2), 44.1 kHz (index 4), two channels.
  EXPECT_EQ(tags[2], Tag(8, 0, {0xAF, 0x00, 0x12, 0x10}));
}

TEST(GeneratedStream, TimingOfACameraStream) {
  const auto tags = allTags(Stream::Generated(10));
  std::vector<uint32_t> video, audio, keys;
  uint32_t last = 0;
  // Skips the metadata and the two sequence headers, which the previous test covers.
  for (size_t i = 3; i < tags.size(); ++i) {
    const Tag& t = tags[i];
    // Equal timestamps are allowed, because audio and video tags may fall on the same millisecond.
    EXPECT_GE(t.timestamp, last) << "tags interleave in timestamp order, at " << i;
    last = t.timestamp;
    EXPECT_LT(t.timestamp, 10000u);
    ASSERT_FALSE(isSequenceHeader(t)) << i;
    (t.type == 9 ? video : audio).push_back(t.timestamp);
    if (isKey(t)) keys.push_back(t.timestamp);
  }
  ASSERT_EQ(video.size(), 250u);
  for (size_t i = 0; i < video.size(); ++i) EXPECT_EQ(video[i], i * 40);
  EXPECT_EQ(keys, (std::vector<uint32_t>{0, 2000, 4000, 6000, 8000}));
  // AAC frames of 1024 samples at 44.1 kHz: 23 or 24 ms apart, 431 in 10 s.
  ASSERT_EQ(audio.size(), 431u);
  // A frame lasts 1024 / 44.1 = 23.22 ms, so whole-millisecond stamps step by 23 and now and then
  // by 24. The count follows from 10000 / 23.22 = 430.7, rounded up because the first frame is at
  // 0.
  for (size_t i = 1; i < audio.size(); ++i) {
    const uint32_t gap = audio[i] - audio[i - 1];
    EXPECT_TRUE(gap == 23 || gap == 24) << i << ": " << gap;
  }
}

TEST(GeneratedStream, CompositionOffsetsReorderEachGopLikeBFrames) {
  const auto tags = allTags(Stream::Generated(4));
  std::vector<const Tag*> video;
  for (const Tag& t : tags) {
    if (t.type == 9 && !isSequenceHeader(t)) video.push_back(&t);
  }
  ASSERT_EQ(video.size(), 100u);
  std::multiset<uint32_t> offsets;
  for (size_t gop = 0; gop < 2; ++gop) {
    // Shown in order: the presentation times of a GOP are its decode times shifted by
    // 80 ms, each once.
    std::set<uint32_t> pts;
    for (size_t i = gop * 50; i < gop * 50 + 50; ++i) {
      pts.insert(video[i]->timestamp + cts(*video[i]));
      offsets.insert(cts(*video[i]));
    }
    // A set drops repeats, so 50 entries prove that no two frames of the GOP share a presentation
    // time.
    ASSERT_EQ(pts.size(), 50u);
    EXPECT_EQ(*pts.begin(), gop * 2000 + 80);
    EXPECT_EQ(*pts.rbegin(), gop * 2000 + 49 * 40 + 80);
  }
  // The first four frames decode at 0, 40, 80 and 120 ms, so these offsets show them at 80, 200,
  // 120 and 160. The second frame is therefore displayed after the two that follow it.
  EXPECT_EQ(cts(*video[0]), 80u);
  EXPECT_EQ(cts(*video[1]), 160u);  // P frame decoded before the two B frames it follows
  EXPECT_EQ(cts(*video[2]), 40u);
  EXPECT_EQ(cts(*video[3]), 40u);
  EXPECT_EQ(offsets.count(160), offsets.count(40) / 2);
}

TEST(GeneratedStream, FrameSizesVaryLikeRealVideo) {
  const auto tags = allTags(Stream::Generated(10));
  std::vector<size_t> keySizes, otherSizes;
  std::set<size_t> distinct;
  size_t videoBytes = 0, audioBytes = 0;
  for (size_t i = 3; i < tags.size(); ++i) {
    const Tag& t = tags[i];
    if (t.type == 8) {
      audioBytes += t.data.size();
      EXPECT_GE(t.data.size(), 100u);
      EXPECT_LE(t.data.size(), 300u);
      continue;
    }
    videoBytes += t.data.size();
    distinct.insert(t.data.size());
    (isKey(t) ? keySizes : otherSizes).push_back(t.data.size());
  }
  // The smallest keyframe must exceed two thirds of the largest other frame, so the two size
  // ranges may overlap a little.
  EXPECT_GT(*std::min_element(keySizes.begin(), keySizes.end()),
            2 * *std::max_element(otherSizes.begin(), otherSizes.end()) / 3);
  EXPECT_GT(distinct.size(), 200u);
  // About 1 Mbit/s of video and 64 kbit/s of audio.
  EXPECT_GT(videoBytes * 8 / 10, 500'000u);
  // Bytes times 8 over the 10 seconds of stream gives bits per second.
  EXPECT_LT(videoBytes * 8 / 10, 2'000'000u);
  EXPECT_GT(audioBytes * 8 / 10, 40'000u);
  EXPECT_LT(audioBytes * 8 / 10, 100'000u);
}

TEST(GeneratedStream, VideoFramesAreSlicesPaddedWithFillerAndNoStartCodes) {
  const auto tags = allTags(Stream::Generated(2.1));
  int frames = 0;
  for (const Tag& t : tags) {
    if (t.type != 9 || isSequenceHeader(t)) continue;
    ++frames;
    const auto units = nalUnits(t);
    ASSERT_GE(units.size(), 1u);
    // 0x65 is an IDR slice, 0x41 a slice other frames refer to, and 0x01 one that none refers to.
    // An offset of 40 ms identifies the B frames, which are the unreferenced ones.
    EXPECT_EQ(units[0][0], isKey(t) ? 0x65 : cts(t) == 40 ? 0x01 : 0x41) << t.timestamp;
    if (units.size() > 1) {
      EXPECT_EQ(units[1][0], 0x0C) << t.timestamp;
    }
    for (const auto& u : units) {
      for (size_t i = 2; i < u.size(); ++i) {
        // 00 00 03 is let through because it is the escape sequence; 00 00 followed by 0, 1 or 2
        // may not occur inside a unit.
        ASSERT_FALSE(u[i - 2] == 0 && u[i - 1] == 0 && u[i] <= 3 && u[i] != 3)
            << "start code inside a NAL unit at " << t.timestamp;
      }
    }
  }
  // Frames at 0, 40, ... 2080 ms lie below 2100, which makes 53 and includes the keyframe at 2000
  // that opens a second GOP.
  EXPECT_EQ(frames, 53);
}

TEST(GeneratedStream, EveryPlayerGetsTheSameStreamAndEndlessMeansEndless) {
  const auto stream = Stream::Generated(0);
  Stream::Cursor a(stream), b(stream);
  Tag ta, tb;
  // The cursors advance in turn, so a position shared between them would make the tags differ. At
  // about 25 video and 43 audio tags a second, 20000 tags reach roughly 290 s, past the four
  // minutes checked below.
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(a.next(ta));
    ASSERT_TRUE(b.next(tb));
    ASSERT_EQ(ta, tb) << i;
  }
  EXPECT_GT(ta.timestamp, 4 * 60 * 1000u);
}

class TempFile {
 public:
  // mkstemp writes the chosen name into its argument, hence the writable array. Only the path is
  // kept, so the descriptor is closed at once.
  TempFile() {
    char tmpl[] = "/tmp/pacelens-source-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    path_ = tmpl;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }
  // Replaces the whole content, so one file can serve several cases. The temporary stream closes
  // at the end of the statement, and the bytes are flushed before a caller loads the path.
  void write(const std::vector<uint8_t>& bytes) const {
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }

 private:
  std::string path_;
};

TEST(GeneratedStream, ProbeMarkLeadsEveryFrameAndIsStampedInPlace) {
  for (VideoCodec codec : {VideoCodec::kAvc, VideoCodec::kHevc}) {
    SCOPED_TRACE(int(codec));
    const auto plain = allTags(Stream::Generated(3, {codec, AudioCodec::kAac}));
    const auto marked = allTags(Stream::Generated(3, {codec, AudioCodec::kAac}, true));
    ASSERT_EQ(plain.size(), marked.size());
    // The counter expected in the next video frame; it advances only for frames, not for audio or
    // headers.
    uint64_t n = 0;
    for (size_t i = 0; i < marked.size(); ++i) {
      const flv::MediaTag media = flv::ParseMediaTag(marked[i].type, marked[i].data);
      const std::optional<flv::ProbeMark> mark = flv::FindProbeMark(media);
      const bool frame = marked[i].type == 9 && i >= 3;
      ASSERT_EQ(mark.has_value(), frame) << "tag " << i;
      if (!frame) {
        EXPECT_EQ(marked[i], plain[i]);
        continue;
      }
      // The mark comes first, counts frames from 0 and waits for its send time.
      EXPECT_EQ(*mark, (flv::ProbeMark{0, n++}));
      // The first four bytes of the payload are the length of its first unit. Finding the mark's
      // size there shows that the mark precedes the picture.
      EXPECT_EQ(be::Uint32(media.tracks[0].payload.data()),
                flv::ProbeMarkSize(codec == VideoCodec::kAvc ? flv::ProbeCodec::kAvc
                                                             : flv::ProbeCodec::kHevc));
      EXPECT_EQ(marked[i].data.size(), plain[i].data.size()) << "the frame keeps its size";
      // isKey knows only the AVC layout; 0x91 is the leading byte of an HEVC keyframe in the
      // enhanced layout.
      EXPECT_EQ(media.tracks[0].keyframe, isKey(plain[i]) || plain[i].data[0] == 0x91);
    }
    EXPECT_EQ(n, 75u);

    // Stamping: the same storage, the same size, the counter kept.
    Tag tag = marked[3];
    const uint8_t* before = tag.data.data();
    StampSendTime(tag, 1765873232123456);
    // An unchanged data pointer shows that the body was overwritten where it lies and not
    // reallocated.
    EXPECT_EQ(tag.data.data(), before);
    EXPECT_EQ(flv::FindProbeMark(flv::ParseMediaTag(9, tag.data)),
              (flv::ProbeMark{1765873232123456, 0}));
    Tag audio = marked[4].type == 8 ? marked[4] : marked[5];
    const Tag audioBefore = audio;
    StampSendTime(audio, 5);
    EXPECT_EQ(audio, audioBefore);
  }
}

TEST(FileStream, PlaysTheFileTagsAndCutsAtTheDuration) {
  TempFile file;
  const auto generated = Stream::Generated(3);
  const std::vector<uint8_t> bytes = FlvBytes(generated);
  file.write(bytes);

  auto [whole, err] = Stream::FromFile(file.path(), 0);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(allTags(whole), allTags(generated));
  EXPECT_EQ(FlvBytes(whole), bytes);

  auto [cut, cerr] = Stream::FromFile(file.path(), 1);
  ASSERT_FALSE(cerr) << cerr.text();
  const auto tags = allTags(cut);
  ASSERT_FALSE(tags.empty());
  // The cut is exclusive. The video frame at 960 ms is enough to meet the lower bound that
  // follows.
  EXPECT_LT(tags.back().timestamp, 1000u);
  EXPECT_GT(tags.back().timestamp, 950u);

  // A recording that stops inside its last tag plays up to that tag.
  std::vector<uint8_t> truncated(bytes.begin(), bytes.end() - 20);
  // The 20 bytes removed are the 4-byte trailer and the last 16 bytes of the final tag, so exactly
  // one tag is lost.
  file.write(truncated);
  auto [partial, perr] = Stream::FromFile(file.path(), 0);
  ASSERT_FALSE(perr) << perr.text();
  EXPECT_EQ(allTags(partial).size(), allTags(generated).size() - 1);
}

TEST(FileStream, RefusesWhatIsNoFlvStream) {
  TempFile file;
  struct Case {
    std::vector<uint8_t> bytes;
    std::string error;
  };
  std::vector<uint8_t> badTrailer = FlvBytes(Stream::Generated(0.1));
  // Finds the low byte of the first tag's trailer: 13 bytes of file header and initial size field,
  // 11 of tag header, the body, then 3 more. A 300-byte body puts it at 327. Flipping one bit
  // makes the trailer disagree with the tag.
  badTrailer[13 + 11 +
             (size_t(badTrailer[14]) << 16 | size_t(badTrailer[15]) << 8 | badTrailer[16]) + 3] ^=
      1;
  const Case cases[] = {
      {{'N', 'O', 'T', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0}, "not a flv header"},
      {{'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0}, "no tags"},
      {{'F', 'L', 'V'}, "unexpected EOF"},
      {badTrailer, "check flv previousTagSize error"},
  };
  for (const Case& c : cases) {
    file.write(c.bytes);
    auto [stream, err] = Stream::FromFile(file.path(), 0);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(err.text(), file.path() + ": " + c.error);
  }
  auto [none, err] = Stream::FromFile("/nonexistent/x.flv", 0);
  EXPECT_EQ(err.text(), "cannot read /nonexistent/x.flv: No such file or directory");
}

// The pacer on a clock the test moves: which waits return at once and which wait for
// their time, whatever the machine's speed.
TEST(Pacer, SpacesTagsByTimestampFromTheFirstAndStopWakesIt) {
  ManualClock clock;
  Control control(clock);
  Pacer pacer(control, false);
  // Runs one wait on a thread of its own; the clock only moves when the test moves it.
  auto wait = [&](uint32_t timestamp) {
    // The timestamp is captured by value because the parameter is gone once this lambda returns,
    // while the thread may still be starting.
    return std::async(std::launch::async, [&, timestamp] { return pacer.wait(timestamp); });
  };
  auto first = wait(5000);  // the first tag is due at once, whatever its time
  ASSERT_EQ(first.wait_for(test::kHangGuard), std::future_status::ready);
  EXPECT_TRUE(first.get());
  auto same = wait(5000);
  ASSERT_EQ(same.wait_for(test::kHangGuard), std::future_status::ready);
  EXPECT_TRUE(same.get());

  auto later = wait(5120);  // due 120 ms after the first
  // Without this, the check for a timeout below could pass merely because the thread had not yet
  // begun to wait.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(milliseconds(119));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(later.wait_for(milliseconds(0)), std::future_status::timeout);
  clock.Advance(milliseconds(1));
  ASSERT_EQ(later.wait_for(test::kHangGuard), std::future_status::ready);
  EXPECT_TRUE(later.get());

  // The difference is -1000 ms; taken as an unsigned value it would be a wait of about 49 days.
  auto behind = wait(4000);  // behind the first: due at once
  ASSERT_EQ(behind.wait_for(test::kHangGuard), std::future_status::ready);
  EXPECT_TRUE(behind.get());

  // Due at 60 s while the clock stands at 120 ms, so only the stop can end this wait.
  auto far = wait(5000 + 60'000);
  ASSERT_TRUE(clock.AwaitWaiters(1));
  control.stop();  // wakes the wait long before its time
  ASSERT_EQ(far.wait_for(test::kHangGuard), std::future_status::ready);
  EXPECT_FALSE(far.get());

  Pacer fast(control, true);
  EXPECT_FALSE(fast.wait(0)) << "a stopped source ends fast players too";
  // A fresh control that has not been stopped, to show that a fast pacer ignores timestamps, even
  // one of 1000 s.
  Control running;
  Pacer fastRunning(running, true);
  EXPECT_TRUE(fastRunning.wait(0));
  EXPECT_TRUE(fastRunning.wait(1'000'000));
}

}  // namespace
}  // namespace pacelens::source
