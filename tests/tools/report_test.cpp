/*
 * Checks the text that Report writes for RTMP messages, and the hex dump it uses for sequence
 * headers. The fixture installs a log writer that strips the decoration and stores the text, so a
 * test feeds packets and compares the collected lines. A report carries rate windows and keyframe
 * times from one message to the next, so the order and timestamps of the fed packets matter, and
 * table tests start each case from a new Report. Legacy FLV bodies, enhanced ones with a FourCC,
 * and multitrack messages are all covered.
 */
#include "tools/pacelens/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/log/log.h"

namespace pacelens {
namespace {

// Collects the report's lines without the date/time header, colour, tag and reset.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The assertions inside this writer return from the lambda alone: a line with unexpected
    // decoration fails the test and is not stored, but the test body carries on.
    log::setWriter([this](std::string_view line) {
      constexpr std::string_view kPrefix = "\33[34m[D] ";
      constexpr std::string_view kSuffix = "\33[0m\n";
      // The date/time header takes 20 characters; substr throws on a line shorter than that.
      std::string_view text = line.substr(20);
      ASSERT_EQ(text.substr(0, kPrefix.size()), kPrefix);
      // The prefix check before this guarantees at least nine characters, so subtracting the five
      // of the suffix cannot wrap around.
      ASSERT_EQ(text.substr(text.size() - kSuffix.size()), kSuffix);
      // One entry is one log call, not one line of text: a sequence header's name and its dump
      // arrive together, with newlines inside.
      lines.emplace_back(
          text.substr(kPrefix.size(), text.size() - kPrefix.size() - kSuffix.size()));
    });
  }
  // The writer captures the fixture, so it has to be gone before the fixture is destroyed.
  void TearDown() override { log::setWriter(nullptr); }

  // A negative length means the body's own size. Giving one sets the packet's Length apart from
  // its body, so that large sizes can be tested without the bytes.
  void feed(uint8_t type, uint32_t ts, std::vector<uint8_t> body, int64_t length = -1) {
    AVPacket pkt;
    pkt.TypeID = type;
    pkt.Timestamp = ts;
    pkt.setBody(std::move(body));
    // Read after setBody, since the default comes from the packet's body and the argument has been
    // moved from.
    pkt.Length =
        length >= 0 ? static_cast<uint32_t>(length) : static_cast<uint32_t>(pkt.Body.size());
    rep.print("rtmp", pkt);
  }

  Report rep;
  std::vector<std::string> lines;
};

TEST(HexDump, CanonicalLayout) {
  // 33 bytes make two full rows and a row of one, the shortest that still needs padding.
  std::vector<uint8_t> data(33);
  // Runs from 0x3f '?' to 0x5f '_', all printable, so the two bytes overwritten below are the ones
  // that must show as dots.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x3f + i);
  data[1] = 0x00;
  data[2] = 0x7f;
  auto dump = [&](size_t n) { return hexDump(std::span<const uint8_t>(data).first(n)); };
  EXPECT_EQ(dump(0), "");
  // A short row is padded so that the text column starts where it does in a full row.
  EXPECT_EQ(dump(1), "00000000  3f                                                |?|\n");
  // The extra gap belongs between the eighth and ninth byte; with eight bytes there is nothing
  // after it but padding.
  EXPECT_EQ(dump(8), "00000000  3f 00 7f 42 43 44 45 46                           |?..BCDEF|\n");
  EXPECT_EQ(dump(15),
            "00000000  3f 00 7f 42 43 44 45 46  47 48 49 4a 4b 4c 4d     |?..BCDEFGHIJKLM|\n");
  const std::string full =
      "00000000  3f 00 7f 42 43 44 45 46  47 48 49 4a 4b 4c 4d 4e  |?..BCDEFGHIJKLMN|\n";
  EXPECT_EQ(dump(16), full);
  // The offset is hexadecimal, so the second row starts at 00000010, which is byte 16.
  EXPECT_EQ(dump(17), full + "00000010  4f                                                |O|\n");
  EXPECT_EQ(dump(33), full +
                          "00000010  4f 50 51 52 53 54 55 56  57 58 59 5a 5b 5c 5d 5e  "
                          "|OPQRSTUVWXYZ[\\]^|\n"
                          "00000020  5f                                                |_|\n");
}

TEST_F(ReportTest, AudioWindowClosesAt1035With45Messages) {
  // Steps of 23 ms from 0 to 1035 give 46 messages. The message at 0 is counted but does not fix
  // the window's start, which is 23: 1012 is then 989 ms in and leaves the window open, and 1035
  // is 1012 ms in and closes it. The closing message belongs to the next window, which leaves 45.
  for (uint32_t ts = 0; ts <= 1035; ts += 23) feed(8, ts, {0xAF, 0x01, 0x21, 0x10});
  // 46 packet lines and one rate line, written just before the packet line of 1035.
  ASSERT_EQ(lines.size(), 47u);
  EXPECT_EQ(lines[45], "rtmp audioFps=45 audioBitrate=1.4k/s");  // 45*4 bytes = 1440 bits
  EXPECT_EQ(lines[46], "rtmp type=audio pts=1035 dts=1035 size=4");
}

TEST_F(ReportTest, BitrateIsKibibitsLowerCase) {
  // 43 messages adding up to 125*128 bytes within one second.
  for (int i = 0; i < 43; ++i) feed(8, 100 + i, {}, i < 42 ? 372 : 125 * 128 - 42 * 372);
  // Exactly 1000 ms after the first message, which is enough to close the window; its own size is
  // not part of the sum.
  feed(8, 1100, {});
  // 42 * 372 + 376 = 16000 bytes, or 128000 bits, and 128000 / 1024 = 125. With a divisor of 1000
  // this would read 128k. The bodies are empty, so the sum has to come from Length.
  EXPECT_EQ(lines[43], "rtmp audioFps=43 audioBitrate=125k/s");
}

TEST_F(ReportTest, VideoRateLineComesBeforeTheSequenceHeader) {
  feed(9, 40, {0x27, 0x01, 0, 0, 0});
  // Closes the window opened at 40 and is a sequence header too, so one message yields three
  // lines: rate, header, packet.
  feed(9, 1040, {0x17, 0x00, 0, 0, 0, 0x01, 0x64});
  ASSERT_EQ(lines.size(), 4u);
  // The window holds the first message alone: 5 bytes are 40 bits, too few for the k unit.
  EXPECT_EQ(lines[1], "rtmp videoFps=1 videoBitrate=40b/s");
  EXPECT_EQ(
      lines[2],
      "AVC sequence header\n00000000  01 64                                             |.d|\n");
  EXPECT_EQ(lines[3], "rtmp type=video pts=1040 dts=1040 size=7");
}

TEST_F(ReportTest, SequenceHeaders) {
  struct Case {
    uint8_t type;
    // The dump starts after two bytes for audio and after five for video. The high nibble of the
    // first audio byte picks the name, A for AAC and D for OPUS, and a second byte of 1 means
    // frames, which get no header line.
    std::vector<uint8_t> body;
    std::vector<std::string> want;
  } cases[] = {
      {8,
       {0xAF, 0x00, 0x12, 0x10},
       {"AAC sequence header\n00000000  12 10                                             |..|\n",
        "rtmp type=audio pts=5 dts=5 size=4"}},
      {8,
       {0xDF, 0x00, 0x4f},
       {"OPUS sequence header\n00000000  4f                                                |O|\n",
        "rtmp type=audio pts=5 dts=5 size=3"}},
      {8, {0xAF, 0x01, 0x12}, {"rtmp type=audio pts=5 dts=5 size=3"}},
      {9,
       {0x1C, 0x00, 0, 0, 0, 0x01},
       {"HEVC sequence header\n00000000  01                                                |.|\n",
        "rtmp type=video pts=5 dts=5 size=6"}},
      {18, {}, {"rtmp type=metadata pts=5 dts=5 size=0"}},
      {4, {1, 2}, {"rtmp type=unknown pts=5 dts=5 size=2"}},
  };
  for (auto& c : cases) {
    Report fresh;
    // Clears the rate window and keyframe times left by the previous case, which used the same
    // timestamp.
    rep = fresh;
    lines.clear();
    feed(c.type, 5, c.body);
    EXPECT_EQ(lines, c.want);
  }
}

TEST_F(ReportTest, KeyframeIntervals) {
  // A first keyframe at 0 leaves the last keyframe time unset, so the second reports 0 too.
  feed(9, 0, {0x17, 0x01, 0, 0, 0});
  feed(9, 2000, {0x17, 0x01, 0, 0, 0});
  // The offset 0x28 is 40, hence pts 4040; the interval goes by dts, 4000 - 2000.
  feed(9, 4000, {0x17, 0x01, 0, 0, 0x28});
  feed(9, 3000, {0x17, 0x01, 0, 0, 0});  // backwards: modulo 2^32
  // Four packet lines and one rate line: the message that goes back to 3000 does not close a
  // window.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "rtmp type=video pts=0 dts=0 size=5 keyframe interval=0");
  EXPECT_EQ(lines[1], "rtmp type=video pts=2000 dts=2000 size=5 keyframe interval=0");
  // Two messages of 5 bytes make 80 bits. The window lasted 2 s, yet the figures are its totals,
  // not divided by its length.
  EXPECT_EQ(lines[2], "rtmp videoFps=2 videoBitrate=80b/s");  // window began at 2000
  EXPECT_EQ(lines[3], "rtmp type=video pts=4040 dts=4000 size=5 keyframe interval=2000");
  // 3000 - 4000 is -1000, and 4294967296 - 1000 = 4294966296.
  EXPECT_EQ(lines[4], "rtmp type=video pts=3000 dts=3000 size=5 keyframe interval=4294966296");
}

TEST_F(ReportTest, CompositionOffsetIsSigned24Bit) {
  // 0xFFFFFF is -1 once the 24-bit sign is extended, so pts is 100 - 1 = 99; read as unsigned it
  // would land far ahead.
  feed(9, 100, {0x27, 0x01, 0xFF, 0xFF, 0xFF});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "rtmp type=video pts=99 dts=100 size=5");
  // Before timestamp 0 the sum wraps, as timestamp differences do.
  feed(9, 0, {0x27, 0x01, 0xFF, 0xFF, 0xFF});
  // back() is used from here on because the jumps in timestamp can put a rate line before the
  // packet line.
  EXPECT_EQ(lines.back(), "rtmp type=video pts=4294967295 dts=0 size=5");
  // 0x800000 is -8388608, and 100 - 8388608 wraps to 4286578788.
  feed(9, 100, {0x2C, 0x01, 0x80, 0x00, 0x00});  // HEVC, the most negative offset
  EXPECT_EQ(lines.back(), "rtmp type=video pts=4286578788 dts=100 size=5");
  // The sum wraps upwards as well: 4294967280 + 32 passes 2^32 by 16.
  feed(9, 0xFFFFFFF0u, {0x27, 0x01, 0x00, 0x00, 0x20});
  EXPECT_EQ(lines.back(), "rtmp type=video pts=16 dts=4294967280 size=5");
  // Legacy lines keep reading bytes 2-4 for every codec, as they always have.
  feed(9, 100, {0x24, 0x01, 0x00, 0x00, 0x20});
  // Codec id 4 has its bytes read as an offset like the rest: 0x20 is 32, so pts is 132.
  EXPECT_EQ(lines.back(), "rtmp type=video pts=132 dts=100 size=5");
}

// Legacy bodies keep their long-standing rules: sequence headers only behind 0xAF/0xDF
// (audio) and frame type 1 (video, named AVC unless the codec id is 12), keyframes only
// as frame type 1 with byte 1 = 1, whatever the codec id.
TEST_F(ReportTest, LegacyRulesDoNotDependOnTheCodecId) {
  struct Case {
    uint8_t type;
    std::vector<uint8_t> body;
    // Beginnings of the expected lines, long enough to tell them apart without repeating the
    // padded dump.
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {8, {0xAE, 0x00, 0x12}, {"rtmp type=audio pts=7 dts=7 size=3"}},  // mono AAC flags
      {8, {0xAF, 0x00, 0x12}, {"AAC sequence header\n00000000  12", "rtmp type=audio"}},
      {9, {0x27, 0x00, 0, 0, 0}, {"rtmp type=video pts=7 dts=7 size=5"}},  // not frame type 1
      {9, {0x12, 0x00, 0, 0, 0, 0x42}, {"AVC sequence header\n00000000  42", "rtmp type=video"}},
      {9, {0x14, 0x02, 0, 0, 0}, {"rtmp type=video pts=7 dts=7 size=5"}},  // VP6, byte 1 != 1
      {9, {0x14, 0x01, 0, 0, 0}, {"rtmp type=video pts=7 dts=7 size=5 keyframe interval=0"}},
  };
  for (const Case& c : cases) {
    lines.clear();
    rep = Report();
    feed(c.type, 7, c.body);
    // Has to stop the test on a mismatch, since the loop below indexes lines by the size of want.
    // The cast prints the body's first byte as a number and not as a character.
    ASSERT_EQ(lines.size(), c.want.size()) << int(c.body[0]);
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(lines[i].substr(0, c.want[i].size()), c.want[i]) << int(c.body[0]);
    }
  }
}

TEST_F(ReportTest, FiltersSuppressEverythingOfTheirKind) {
  rep.ignoreAudio = true;
  // A sequence header, then a message 1990 ms later that would close a rate window: neither the
  // header, the packet nor the rate line may appear.
  feed(8, 10, {0xAF, 0x00, 1});
  feed(8, 2000, {0xAF, 0x01, 1});
  feed(9, 20, {0x17, 0x01, 0, 0, 0});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "rtmp type=video pts=20 dts=20 size=5 keyframe interval=0");
  // Ignored messages are dropped before they are counted, so they cannot surface in a later rate
  // either.
  EXPECT_EQ(rep.audioFrames, 0);
  rep.ignoreAudio = false;
  rep.ignoreVideo = true;
  lines.clear();
  feed(9, 40, {0x17, 0x00, 0, 0, 0, 1});
  // Metadata is neither audio nor video, so it is printed under either filter.
  feed(18, 50, {});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "rtmp type=metadata pts=50 dts=50 size=0");
}

TEST_F(ReportTest, ShortBodiesNeverReadPastTheirEnd) {
  // Body bytes are views of exactly-sized storage, so ASan catches any over-read.
  struct Case {
    uint8_t type;
    // With one byte, byte 1 is absent, so neither a header nor a keyframe can be recognised. With
    // four, the keyframe is recognised but the offset lacks its last byte, and pts stays at dts,
    // 7.
    std::vector<uint8_t> body;
    std::string want;
  } cases[] = {
      {8, {}, "rtmp type=audio pts=7 dts=7 size=0"},
      {8, {0xAF}, "rtmp type=audio pts=7 dts=7 size=1"},
      {8, {0xDF}, "rtmp type=audio pts=7 dts=7 size=1"},
      {9, {}, "rtmp type=video pts=7 dts=7 size=0"},
      {9, {0x17}, "rtmp type=video pts=7 dts=7 size=1"},
      {9, {0x17, 0x01, 0x00, 0x10}, "rtmp type=video pts=7 dts=7 size=4 keyframe interval=0"},
  };
  for (auto& c : cases) {
    Report fresh;
    rep = fresh;
    lines.clear();
    feed(c.type, 7, c.body);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.want);
  }
  // A sequence header of fewer than five bytes dumps nothing after its name.
  lines.clear();
  // Runs on the last case's report at the same timestamp, so no rate line can come between the two
  // lines.
  feed(9, 7, {0x17, 0x00, 0x00});
  ASSERT_EQ(lines.size(), 2u);
  // The name and its newline are still written, with an empty dump behind them.
  EXPECT_EQ(lines[0], "AVC sequence header\n");
}

// Enhanced RTMP messages, one per case, from a fresh report at timestamp 5.
TEST_F(ReportTest, EnhancedMessages) {
  // Takes the four characters and leaves out the string's terminating zero, which would shift
  // everything after it.
  auto fourCC = [](const char* s) { return std::vector<uint8_t>(s, s + 4); };
  auto cat = [](std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The dump shared by the cases whose payload is 81 0c; it starts after the flag byte and the
  // FourCC.
  const std::string dump2 = "00000000  81 0c                                             |..|\n";
  struct Case {
    const char* name;
    uint8_t type;
    // In the first byte the top bit marks an enhanced video message, the next three bits are the
    // frame type and the low four the packet type: 0x90 is a keyframe's sequence start, 0xA1 an
    // inter frame with coded frames. An offset is read for hvc1 and avc1 coded frames, so 00 00 28
    // gives 5 + 40 = 45 under 0x91, but under 0x93 the same bytes are payload and pts stays 5.
    std::vector<uint8_t> body;
    // In multitrack cases size is the track's own: {0, 0, 0, 5} is track 0 with 5 bytes, three of
    // them the offset, and the line says size=5 and not the size of the message. The track number
    // is added at the end. Bodies cut short or with unknown codes fall back to one plain packet
    // line.
    std::vector<std::string> want;
  } cases[] = {
      {"AV1 sequence start",
       9,
       cat({{0x90}, fourCC("av01"), {0x81, 0x0c}}),
       {"AV1 sequence header\n" + dump2, "rtmp type=video pts=5 dts=5 size=7"}},
      {"VP9 empty sequence start",
       9,
       cat({{0x90}, fourCC("vp09")}),
       {"VP9 sequence header\n", "rtmp type=video pts=5 dts=5 size=5"}},
      {"VP8",
       9,
       cat({{0x90}, fourCC("vp08"), {0x81, 0x0c}}),
       {"VP8 sequence header\n" + dump2, "rtmp type=video pts=5 dts=5 size=7"}},
      {"HEVC",
       9,
       cat({{0x90}, fourCC("hvc1"), {0x81, 0x0c}}),
       {"HEVC sequence header\n" + dump2, "rtmp type=video pts=5 dts=5 size=7"}},
      {"AVC",
       9,
       cat({{0x90}, fourCC("avc1"), {0x81, 0x0c}}),
       {"AVC sequence header\n" + dump2, "rtmp type=video pts=5 dts=5 size=7"}},
      {"Opus",
       8,
       cat({{0x90}, fourCC("Opus"), {0x81, 0x0c}}),
       {"OPUS sequence header\n" + dump2, "rtmp type=audio pts=5 dts=5 size=7"}},
      {"FLAC",
       8,
       cat({{0x90}, fourCC("fLaC"), {0x81, 0x0c}}),
       {"FLAC sequence header\n" + dump2, "rtmp type=audio pts=5 dts=5 size=7"}},
      {"AAC",
       8,
       cat({{0x90}, fourCC("mp4a"), {0x81, 0x0c}}),
       {"AAC sequence header\n" + dump2, "rtmp type=audio pts=5 dts=5 size=7"}},
      {"AC-3",
       8,
       cat({{0x90}, fourCC("ac-3"), {0x81, 0x0c}}),
       {"AC3 sequence header\n" + dump2, "rtmp type=audio pts=5 dts=5 size=7"}},
      {"E-AC-3",
       8,
       cat({{0x90}, fourCC("ec-3"), {0x81, 0x0c}}),
       {"EAC3 sequence header\n" + dump2, "rtmp type=audio pts=5 dts=5 size=7"}},
      {"MP3",
       8,
       cat({{0x90}, fourCC(".mp3"), {0x81, 0x0c}}),
       {"MP3 sequence header\n" + dump2, "rtmp type=audio pts=5 dts=5 size=7"}},
      // The FourCC is no composition offset: av01 frames have pts = dts.
      {"AV1 keyframe",
       9,
       cat({{0x91}, fourCC("av01"), {0x12, 0x00}}),
       {"rtmp type=video pts=5 dts=5 size=7 keyframe interval=0"}},
      {"AV1 inter frame",
       9,
       cat({{0xA1}, fourCC("av01"), {0x12, 0x00}}),
       {"rtmp type=video pts=5 dts=5 size=7"}},
      {"HEVC frames with an offset",
       9,
       cat({{0x91}, fourCC("hvc1"), {0x00, 0x00, 0x28, 0x26}}),
       {"rtmp type=video pts=45 dts=5 size=9 keyframe interval=0"}},
      {"HEVC frames, negative offset",
       9,
       cat({{0xA1}, fourCC("hvc1"), {0xFF, 0xFF, 0xFE, 0x02}}),
       {"rtmp type=video pts=3 dts=5 size=9"}},
      {"HEVC CodedFramesX",
       9,
       cat({{0x93}, fourCC("hvc1"), {0x00, 0x00, 0x28}}),
       {"rtmp type=video pts=5 dts=5 size=8 keyframe interval=0"}},
      {"Opus frames",
       8,
       cat({{0x91}, fourCC("Opus"), {0xFC}}),
       {"rtmp type=audio pts=5 dts=5 size=6"}},
      {"sequence end", 9, cat({{0x92}, fourCC("av01")}), {"rtmp type=video pts=5 dts=5 size=5"}},
      {"unknown FourCC",
       9,
       cat({{0x90}, fourCC("xyz1"), {0x01}}),
       {"rtmp type=video pts=5 dts=5 size=6"}},
      {"unknown packet type",
       9,
       cat({{0x99}, fourCC("av01"), {0x01}}),
       {"rtmp type=video pts=5 dts=5 size=6"}},
      {"truncated FourCC", 9, {0x91, 'a', 'v'}, {"rtmp type=video pts=5 dts=5 size=3"}},
      {"truncated offset",
       9,
       cat({{0xA1}, fourCC("avc1"), {0xFF}}),
       {"rtmp type=video pts=5 dts=5 size=6"}},
      // Two tracks of avc1 frames (ManyTracks): one line per track, its own size and offset.
      {"two video tracks",
       9,
       cat({{0x96, 0x11},
            fourCC("avc1"),
            {0, 0, 0, 5, 0, 0, 0x28, 0xAA, 0xBB},
            {2, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xCC}}),
       {"rtmp type=video pts=45 dts=5 size=5 keyframe interval=0 track=0",
        "rtmp type=video pts=4 dts=5 size=4 keyframe interval=0 track=2"}},
      // Two audio tracks of two codecs (ManyTracksManyCodecs), both sequence starts.
      {"two audio tracks",
       8,
       cat({{0x95, 0x20},
            fourCC("Opus"),
            {1, 0, 0, 2, 0x81, 0x0c},
            fourCC("mp4a"),
            {2, 0, 0, 2, 0x81, 0x0c}}),
       {"OPUS sequence header\n" + dump2, "rtmp type=audio pts=5 dts=5 size=2 track=1",
        "AAC sequence header\n" + dump2, "rtmp type=audio pts=5 dts=5 size=2 track=2"}},
      {"multitrack header only", 9, {0x96, 0x11}, {"rtmp type=video pts=5 dts=5 size=2"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Report fresh;
    // A new report makes each first keyframe show interval=0 and keeps rate lines out of the
    // expected output.
    rep = fresh;
    lines.clear();
    feed(c.type, 5, c.body);
    // Compares the whole list, so an extra line fails as surely as a wrong one.
    EXPECT_EQ(lines, c.want);
  }
}

// Keyframe intervals are per track; a rate window counts a multitrack message once.
TEST_F(ReportTest, MultitrackKeyframesAndRates) {
  auto twoTracks = [](uint8_t frameType) {
    // The shift binds before the OR: frame type 1 gives 0x96 and type 2 gives 0xA6. The cast is
    // needed because an int that is not a constant may not be narrowed inside braces. The body is
    // 17 bytes: two of flags, four of FourCC, then track 0 with a 4-byte head and 1 byte, and
    // track 1 with a 4-byte head and 2 bytes.
    return std::vector<uint8_t>{uint8_t(0x86 | frameType << 4),
                                0x13,
                                'a',
                                'v',
                                '0',
                                '1',
                                0,
                                0,
                                0,
                                1,
                                0x12,
                                1,
                                0,
                                0,
                                2,
                                0x12,
                                0x00};
  };
  feed(9, 1000, twoTracks(1));
  feed(9, 1500, twoTracks(2));
  // Closes the window opened at 1000, so the rate line comes once, before the lines of both
  // tracks.
  feed(9, 3000, twoTracks(1));
  feed(9, 3500, {0x91, 'a', 'v', '0', '1'});  // single-track: the default track 0
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "rtmp type=video pts=1000 dts=1000 size=1 keyframe interval=0 track=0");
  EXPECT_EQ(lines[1], "rtmp type=video pts=1000 dts=1000 size=2 keyframe interval=0 track=1");
  EXPECT_EQ(lines[2], "rtmp type=video pts=1500 dts=1500 size=1 track=0");
  EXPECT_EQ(lines[3], "rtmp type=video pts=1500 dts=1500 size=2 track=1");
  // 2 * 17 * 8 = 272 bits: whole messages with their headers are counted, where adding up the
  // track sizes would give 48. As with single tracks, the 2 s window's total is not divided.
  EXPECT_EQ(lines[4], "rtmp videoFps=2 videoBitrate=272b/s");  // 2 messages of 17 bytes
  // Measured from the keyframe at 1000; the inter frames at 1500 do not move the mark.
  EXPECT_EQ(lines[5], "rtmp type=video pts=3000 dts=3000 size=1 keyframe interval=2000 track=0");
  EXPECT_EQ(lines[6], "rtmp type=video pts=3000 dts=3000 size=2 keyframe interval=2000 track=1");
  // 3500 - 3000 = 500 shows that a single-track message shares track 0's keyframe time, though its
  // line carries no track number.
  EXPECT_EQ(lines[7], "rtmp type=video pts=3500 dts=3500 size=5 keyframe interval=500");
}

}  // namespace
}  // namespace pacelens
