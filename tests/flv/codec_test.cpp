/*
 * Feeds hand-built FLV audio and video tag bodies to ParseMediaTag and checks the status, flags
 * and tracks that come back. Bodies are assembled byte by byte with B, so each expectation can be
 * worked out from the literal next to it. Two tests sweep the enhanced packet types across
 * FourCCs; the irregular layouts sit in one fixture table, which is parsed whole and then again at
 * every shorter length. The remaining tests cover codec names, oversized or excess track entries
 * and tag types that carry no media. Parsed tracks hold spans into the body, so a body has to
 * outlive the checks made on its spans.
 */
#include "protocol/flv/codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace pacelens::flv {
namespace {

using Bytes = std::vector<uint8_t>;

// Concatenates byte lists and FourCC texts: B({0x91}, "av01", {1, 2}).
struct Part {
  // The constructors are left implicit on purpose: that is what lets one call to B mix brace
  // lists, string literals and whole vectors as its arguments.
  Bytes b;
  Part(std::initializer_list<uint8_t> l) : b(l) {}   // NOLINT
  // The length comes from strlen, so the terminating zero is not copied and the text would stop at
  // an embedded zero. Zero bytes have to be given through a brace list instead.
  Part(const char* s) : b(s, s + std::strlen(s)) {}  // NOLINT
  Part(const Bytes& v) : b(v) {}                     // NOLINT
};
// Parts are joined in argument order with nothing between them, so B({0x91}, "av01", {1, 2}) gives
// 1 + 4 + 2 = 7 bytes. An empty part adds nothing, which the sweep below uses to leave out an
// optional field.
Bytes B(std::initializer_list<Part> parts) {
  Bytes out;
  for (const Part& p : parts) out.insert(out.end(), p.b.begin(), p.b.end());
  return out;
}

// Copies the view into a vector, because std::span has no operator== and EXPECT_EQ needs one. The
// copy also lets gtest print the bytes when a check fails.
Bytes span(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// The body does not say whether it is video or audio: 0x97 opens both a video and an audio fixture
// below. The tag type passed beside it decides which layout is read.
constexpr uint8_t kVideo = 9;
constexpr uint8_t kAudio = 8;

// The first character is the most significant byte: 'a' 'v' '0' '1' are 0x61 0x76 0x30 0x31, so
// the number reads in the same order as the text in the stream.
TEST(FourCC, BigEndianNumberOfItsCharacters) {
  EXPECT_EQ(kFourCCAv1, 0x61763031u);
  EXPECT_EQ(kFourCCAv1, 1635135537u);  // as onMetaData carries it
  EXPECT_EQ(kFourCCOpus, 1332770163u);
}

// Every Enhanced video packet type with every FourCC, as keyframe and as inter frame:
//   1 FrameType:3 PacketType:4 | FourCC | [SI24 for avc1/hvc1 CodedFrames] | AA BB
TEST(MediaTag, EnhancedVideoPacketTypesByFourCC) {
  // Packet types 1 and 3 both map to kCodedFrames, so the kind alone cannot tell them apart. That
  // is why the parsed track's packetType is checked as well as its kind.
  struct Type {
    uint8_t packetType;
    PacketKind kind;
  } types[] = {{0, PacketKind::kSequenceStart}, {1, PacketKind::kCodedFrames},
               {2, PacketKind::kSequenceEnd},   {3, PacketKind::kCodedFrames},
               {4, PacketKind::kMetadata},      {5, PacketKind::kMpeg2TsSequenceStart}};
  for (const char* fourCC : {"avc1", "hvc1", "av01", "vp09", "vp08"}) {
    const uint32_t codec = MakeFourCC(fourCC);
    // These two codecs carry a composition time offset in front of the frame data; for the other
    // three the payload starts right after the FourCC.
    const bool hasCt = codec == kFourCCAvc || codec == kFourCCHevc;
    for (uint8_t frameType : {1, 2}) {
      for (const Type& type : types) {
        SCOPED_TRACE(std::string(fourCC) + " type " + std::to_string(type.packetType) + " frame " +
                     std::to_string(frameType));
        // Type 3 also holds coded frames but has no offset field, so its expected composition time
        // is zero even for avc1 and hvc1.
        const bool ct = hasCt && type.packetType == 1;
        // The shift binds tighter than the bitwise or: frame type 1 with packet type 1 gives 0x80
        // | 0x10 | 0x01 = 0x91. The optional FF FF FE is a signed 24-bit number, which is -2 only
        // if the sign bit is extended to 32 bits.
        Bytes body = B({{uint8_t(0x80 | frameType << 4 | type.packetType)},
                        fourCC,
                        ct ? Bytes{0xFF, 0xFF, 0xFE} : Bytes{},
                        {0xAA, 0xBB}});
        MediaTag m = ParseMediaTag(kVideo, body);
        EXPECT_EQ(m.status, ParseStatus::kOk);
        EXPECT_TRUE(m.video);
        EXPECT_TRUE(m.enhanced);
        EXPECT_FALSE(m.multitrack);
        EXPECT_EQ(m.frameType, frameType);
        // ASSERT rather than EXPECT, since the next line indexes the vector and must not run when
        // it is empty.
        ASSERT_EQ(m.tracks.size(), 1u);
        const MediaTrack& t = m.tracks[0];
        EXPECT_EQ(t.id, 0);
        EXPECT_EQ(t.codec, codec);
        EXPECT_EQ(t.kind, type.kind);
        EXPECT_EQ(t.packetType, type.packetType);
        // Frame type 1 alone is not enough: a sequence start or metadata packet marked that way
        // must not be reported as a keyframe, because it holds no picture.
        EXPECT_EQ(t.keyframe, frameType == 1 && type.kind == PacketKind::kCodedFrames);
        EXPECT_EQ(t.sequenceHeader, type.packetType == 0 || type.packetType == 5);
        EXPECT_EQ(t.compositionTime, ct ? -2 : 0);
        EXPECT_EQ(span(t.payload), (Bytes{0xAA, 0xBB}));
        // For a single track, data spans the whole body with its header bytes, while payload
        // begins after them. With av01 that is 7 bytes against 2, and with avc1 type 1 it is 10
        // against 2.
        EXPECT_EQ(t.data.size(), body.size());
      }
    }
  }
}

// Every Enhanced audio packet type with every FourCC: 9:4 PacketType:4 | FourCC | data.
TEST(MediaTag, EnhancedAudioPacketTypesByFourCC) {
  struct Type {
    uint8_t packetType;
    // Type 4 means a multichannel configuration here but metadata in the video table, so the
    // packet kind depends on the tag type too.
    PacketKind kind;
  } types[] = {{0, PacketKind::kSequenceStart},
               {1, PacketKind::kCodedFrames},
               {2, PacketKind::kSequenceEnd},
               {4, PacketKind::kMultichannelConfig}};
  for (const char* fourCC : {"Opus", "fLaC", "ac-3", "ec-3", ".mp3", "mp4a"}) {
    const uint32_t codec = MakeFourCC(fourCC);
    for (const Type& type : types) {
      SCOPED_TRACE(std::string(fourCC) + " type " + std::to_string(type.packetType));
      // The high nibble 9 marks the enhanced audio layout and the low nibble is the packet type,
      // so type 4 gives 0x94. No audio packet type in this table has a composition time field.
      Bytes body = B({{uint8_t(0x90 | type.packetType)}, fourCC, {0x01, 0x02, 0x03}});
      MediaTag m = ParseMediaTag(kAudio, body);
      EXPECT_EQ(m.status, ParseStatus::kOk);
      EXPECT_FALSE(m.video);
      EXPECT_TRUE(m.enhanced);
      ASSERT_EQ(m.tracks.size(), 1u);
      const MediaTrack& t = m.tracks[0];
      EXPECT_EQ(t.codec, codec);
      EXPECT_EQ(t.kind, type.kind);
      EXPECT_FALSE(t.keyframe);
      // Stricter than for video: only type 0 counts, so a multichannel configuration is not
      // reported as a sequence header.
      EXPECT_EQ(t.sequenceHeader, type.packetType == 0);
      EXPECT_EQ(t.compositionTime, 0);
      EXPECT_EQ(span(t.payload), (Bytes{0x01, 0x02, 0x03}));
    }
  }
}

TEST(MediaTag, CodecNames) {
  struct Case {
    bool video;
    // Holds either a FourCC or a small legacy codec number. Both forms must give the same name, so
    // callers need not know which header a track came from.
    uint32_t codec;
    std::string_view name;
  } cases[] = {
      {true, kFourCCAvc, "AVC"},      {true, kVideoCodecAvc, "AVC"},
      {true, kFourCCHevc, "HEVC"},    {true, kVideoCodecHevc, "HEVC"},
      {true, kFourCCAv1, "AV1"},      {true, kFourCCVp9, "VP9"},
      {true, kFourCCVp8, "VP8"},      {true, kFourCCVvc, "VVC"},
      {false, kFourCCOpus, "OPUS"},   {false, kSoundFormatOpus, "OPUS"},
      {false, kFourCCFlac, "FLAC"},   {false, kFourCCAc3, "AC3"},
      {false, kFourCCEac3, "EAC3"},   {false, kFourCCMp3, "MP3"},
      {false, kFourCCAac, "AAC"},     {false, kSoundFormatAac, "AAC"},
      {true, MakeFourCC("xyz1"), ""}, {false, kFourCCAv1, ""},
  };
  // The video flag is part of the lookup: the AV1 FourCC asked for as audio gives an empty name,
  // just like an unknown FourCC. The code is streamed out because the loop has no trace of its
  // own.
  for (const Case& c : cases) EXPECT_EQ(CodecName(c.video, c.codec), c.name) << c.codec;
}

// Fixtures of one message each, from the header layouts, with what the parse must give.
struct Expect {
  uint8_t id;
  uint32_t codec;
  PacketKind kind;
  bool keyframe;
  bool sequenceHeader;
  int32_t compositionTime;
  // Size of the track's data span. Without multitrack it is the whole body; with it, only that
  // track's own bytes, without id and size field. The first avc1 track has 5: three of offset and
  // two of payload.
  size_t dataSize;
  Bytes payload;
};
struct Fixture {
  const char* name;
  uint8_t type;
  Bytes body;
  // In the two-track fixtures this reaches to the end of the first track, 2 + 4 + 4 + 5 = 15 for
  // avc1. Longer cuts that fall inside the second track are not required to report truncation.
  size_t headerSize;  // any shorter prefix is truncated
  ParseStatus status;
  bool multitrack;
  // Empty when the parse stops before any track can be described, as with the unknown multitrack
  // type.
  std::vector<Expect> tracks;
};

// Builds the table afresh on every call, so spans parsed from a temporary table must not be used
// once that statement ends. For the nano offset entry the header is 1 + 1 + 3 + 1 bytes of ModEx,
// 4 of FourCC and 3 of offset, 13 in all, which leaves one payload byte.
std::vector<Fixture> fixtures() {
  // 257 is one more than a single size byte can express, since that byte stores size minus one and
  // its value 255 is taken as the escape to the 16-bit form.
  Bytes big(257, 0x5A);
  return {
      // Legacy AVC: FrameType 1, CodecID 7 | AVCPacketType 1 | SI24 -1 | data.
      {"legacy AVC keyframe, negative offset",
       kVideo,
       B({{0x17, 0x01, 0xFF, 0xFF, 0xFF, 0x65}}),
       5,
       ParseStatus::kOk,
       false,
       {{0, kVideoCodecAvc, PacketKind::kCodedFrames, true, false, -1, 6, {0x65}}}},
      {"legacy HEVC sequence header",
       kVideo,
       B({{0x1C, 0x00, 0, 0, 0, 0x01, 0x02}}),
       5,
       ParseStatus::kOk,
       false,
       {{0, kVideoCodecHevc, PacketKind::kSequenceStart, false, true, 0, 7, {0x01, 0x02}}}},
      {"legacy AVC end of sequence",
       kVideo,
       B({{0x27, 0x02, 0, 0, 0}}),
       5,
       ParseStatus::kOk,
       false,
       {{0, kVideoCodecAvc, PacketKind::kSequenceEnd, false, false, 0, 5, {}}}},
      // Other legacy codecs have no packet type nor offset: the data follows byte 0.
      {"legacy VP6 keyframe",
       kVideo,
       B({{0x14, 0x00, 0x01, 0x02}}),
       1,
       ParseStatus::kOk,
       false,
       {{0, 4, PacketKind::kCodedFrames, true, false, 0, 4, {0x00, 0x01, 0x02}}}},
      {"legacy command frame",
       kVideo,
       B({{0x57, 0x01}}),
       2,
       ParseStatus::kOk,
       false,
       {{0, kVideoCodecAvc, PacketKind::kCommand, false, false, 0, 2, {}}}},
      {"legacy AAC sequence header",
       kAudio,
       B({{0xAF, 0x00, 0x12, 0x10}}),
       2,
       ParseStatus::kOk,
       false,
       {{0, kSoundFormatAac, PacketKind::kSequenceStart, false, true, 0, 4, {0x12, 0x10}}}},
      {"legacy AAC mono raw",
       kAudio,
       B({{0xAE, 0x01, 0x21}}),
       2,
       ParseStatus::kOk,
       false,
       {{0, kSoundFormatAac, PacketKind::kCodedFrames, false, false, 0, 3, {0x21}}}},
      {"legacy MP3",
       kAudio,
       B({{0x2F, 0xFF, 0xFB}}),
       1,
       ParseStatus::kOk,
       false,
       {{0, kSoundFormatMp3, PacketKind::kCodedFrames, false, false, 0, 3, {0xFF, 0xFB}}}},
      // ModEx TimestampOffsetNano (size-1 = 2, three bytes), then CodedFrames of hvc1.
      {"ModEx nano offset before hvc1 frames",
       kVideo,
       B({{0x97, 0x02, 0x00, 0x01, 0x02, 0x01}, "hvc1", {0x00, 0x00, 0x10, 0x26}}),
       13,
       ParseStatus::kOk,
       false,
       {{0, kFourCCHevc, PacketKind::kCodedFrames, true, false, 16, 14, {0x26}}}},
      // A 257-byte ModEx entry: size-1 255 escapes to a UI16 size-1 of 256.
      {"ModEx with a 16-bit size",
       kAudio,
       B({{0x97, 0xFF, 0x01, 0x00}, big, {0x01}, "Opus", {0x7}}),
       4 + 257 + 1 + 4,
       ParseStatus::kOk,
       false,
       {{0, kFourCCOpus, PacketKind::kCodedFrames, false, false, 0, 4 + 257 + 6, {0x7}}}},
      // Command frame: frame type 5 carries a command byte and no FourCC.
      {"enhanced command frame",
       kVideo,
       B({{0xD1, 0x01}}),
       2,
       ParseStatus::kOk,
       false,
       {{0, 0, PacketKind::kCommand, false, false, 0, 2, {}}}},
      // Metadata ignores the frame type: 5 here is no command.
      {"metadata with frame type 5",
       kVideo,
       B({{0xD4}, "av01", {0x02, 0x00}}),
       5,
       ParseStatus::kOk,
       false,
       {{0, kFourCCAv1, PacketKind::kMetadata, false, false, 0, 7, {0x02, 0x00}}}},
      {"unknown FourCC keyframe",
       kVideo,
       B({{0x91}, "xyz1", {0x01}}),
       5,
       ParseStatus::kOk,
       false,
       {{0, MakeFourCC("xyz1"), PacketKind::kCodedFrames, true, false, 0, 6, {0x01}}}},
      {"unknown packet type",
       kVideo,
       B({{0x98}, "av01", {0x01}}),
       5,
       ParseStatus::kUnknownPacketType,
       false,
       {{0, kFourCCAv1, PacketKind::kUnknown, false, false, 0, 6, {}}}},
      // Multitrack, ManyTracks of avc1 CodedFrames, a keyframe:
      //   0x96 | 1:4 1:4 | avc1 | id 0, size 5, SI24 40, AA BB | id 2, size 4, SI24 -1, CC
      {"two avc1 tracks",
       kVideo,
       B({{0x96, 0x11},
          "avc1",
          {0, 0, 0, 5, 0, 0, 0x28, 0xAA, 0xBB, 2, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xCC}}),
       2 + 4 + 4 + 5,
       ParseStatus::kOk,
       true,
       {{0, kFourCCAvc, PacketKind::kCodedFrames, true, false, 40, 5, {0xAA, 0xBB}},
        {2, kFourCCAvc, PacketKind::kCodedFrames, true, false, -1, 4, {0xCC}}}},
      // ManyTracksManyCodecs of audio sequence starts: each track names its codec.
      {"two audio tracks, two codecs",
       kAudio,
       B({{0x95, 0x20}, "Opus", {1, 0, 0, 3, 'O', 'H', 'd'}, "mp4a", {2, 0, 0, 2, 0x12, 0x10}}),
       2 + 8 + 3,
       ParseStatus::kOk,
       true,
       {{1, kFourCCOpus, PacketKind::kSequenceStart, false, true, 0, 3, {'O', 'H', 'd'}},
        {2, kFourCCAac, PacketKind::kSequenceStart, false, true, 0, 2, {0x12, 0x10}}}},
      // OneTrack: a track id and no size; the track runs to the end of the body.
      {"one track of av01",
       kVideo,
       B({{0x96, 0x03}, "av01", {7, 0x12, 0x00}}),
       7,
       ParseStatus::kOk,
       true,
       {{7, kFourCCAv1, PacketKind::kCodedFrames, true, false, 0, 2, {0x12, 0x00}}}},
      {"unknown multitrack type",
       kVideo,
       B({{0x96, 0x31}, "av01", {0, 0, 0, 0}}),
       2,
       ParseStatus::kUnknownMultitrackType,
       true,
       {}},
      {"multitrack of multitrack",
       kVideo,
       B({{0x96, 0x16}, "av01", {0, 0, 0, 0}}),
       2,
       ParseStatus::kUnknownPacketType,
       true,
       {}},
  };
}

// Returns void because gtest's ASSERT macros need it. A failed ASSERT leaves only this helper, so
// the calling loop still goes on to the next fixture.
void expectTracks(const MediaTag& m, const Fixture& f) {
  ASSERT_EQ(m.tracks.size(), f.tracks.size());
  for (size_t i = 0; i < f.tracks.size(); ++i) {
    const MediaTrack& t = m.tracks[i];
    const Expect& e = f.tracks[i];
    SCOPED_TRACE("track " + std::to_string(i));
    EXPECT_EQ(t.id, e.id);
    EXPECT_EQ(t.codec, e.codec);
    EXPECT_EQ(t.kind, e.kind);
    EXPECT_EQ(t.keyframe, e.keyframe);
    EXPECT_EQ(t.sequenceHeader, e.sequenceHeader);
    EXPECT_EQ(t.compositionTime, e.compositionTime);
    EXPECT_EQ(t.data.size(), e.dataSize);
    EXPECT_EQ(span(t.payload), e.payload);
  }
}

TEST(MediaTag, Fixtures) {
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    MediaTag m = ParseMediaTag(f.type, f.body);
    EXPECT_EQ(m.status, f.status);
    EXPECT_EQ(m.multitrack, f.multitrack);
    expectTracks(m, f);
  }
  // Index 8 is the nano offset fixture, so an entry inserted above it changes what is parsed here.
  // The temporary body is gone after this line; only the plain number is read afterwards, not the
  // spans. The bytes 00 01 02 read big-endian give 0x000102.
  MediaTag nano = ParseMediaTag(kVideo, fixtures()[8].body);
  EXPECT_EQ(nano.nanoOffset, 0x000102u);
  MediaTag command = ParseMediaTag(kVideo, B({{0xD1, 0x01}}));
  EXPECT_EQ(command.videoCommand, 1);
}

// Every prefix of every fixture, in storage of exactly its size (ASan catches an
// over-read): a prefix shorter than the headers is truncated, every span stays inside
// the prefix, and the record is reused from the previous parse without leftovers.
TEST(MediaTag, EveryPrefixIsBoundedAndTruncatedHeadersSaySo) {
  // Declared outside both loops so that each parse starts from a record filled by the one before;
  // a field the parser forgot to reset would show up in the next prefix.
  MediaTag m;
  for (const Fixture& f : fixtures()) {
    // Runs from the empty body up to and including the full one, so the complete message is also
    // parsed into a reused record.
    for (size_t n = 0; n <= f.body.size(); ++n) {
      SCOPED_TRACE(std::string(f.name) + " prefix " + std::to_string(n));
      const Bytes prefix(f.body.begin(), f.body.begin() + n);
      ParseMediaTag(f.type, prefix, m);
      if (n < f.headerSize) {
        EXPECT_EQ(m.status, ParseStatus::kTruncated);
      }
      if (n == f.body.size()) {
        EXPECT_EQ(m.status, f.status);
      }
      // Holds even for the empty prefix: a body without multitrack reports one track however
      // little of it is present.
      if (!f.multitrack) {
        EXPECT_EQ(m.tracks.size(), 1u);
      }
      // Leaves room for one track more than the full body yields. For the two fixtures that expect
      // none, this means at most one.
      EXPECT_LE(m.tracks.size(), f.tracks.size() + 1);
      for (const MediaTrack& t : m.tracks) {
        for (auto s : {t.data, t.payload}) {
          // An empty span may hold any pointer, including null, so comparing its address with the
          // prefix would prove nothing.
          if (s.empty()) continue;
          EXPECT_GE(s.data(), prefix.data());
          EXPECT_LE(s.data() + s.size(), prefix.data() + prefix.size());
        }
        // A truncated header never makes a keyframe of something else.
        if (t.keyframe && !f.tracks.empty()) {
          // Looking at the first track is enough, because all tracks of one fixture share the same
          // keyframe value.
          EXPECT_TRUE(f.tracks[0].keyframe);
        }
      }
    }
  }
}

TEST(MediaTag, TrackSizeBeyondTheBodyIsTruncatedToWhatIsThere) {
  // The entry announces 9 bytes but only 2 follow. The track is kept with those 2 bytes instead of
  // being dropped, and the status tells the caller that it is incomplete.
  Bytes body = B({{0x96, 0x11}, "av01", {0, 0, 0, 9, 0xAA, 0xBB}});
  MediaTag m = ParseMediaTag(kVideo, body);
  EXPECT_EQ(m.status, ParseStatus::kTruncated);
  ASSERT_EQ(m.tracks.size(), 1u);
  EXPECT_EQ(span(m.tracks[0].data), (Bytes{0xAA, 0xBB}));
}

TEST(MediaTag, RepeatedTrackEntriesStopAtTheLimit) {
  Bytes body = B({{0x96, 0x13}, "av01"});
  // Each entry is an id and a 24-bit size of zero, so four bytes are enough for a track. Three
  // entries beyond the limit show that parsing stops there and keeps the tracks already found.
  for (size_t i = 0; i < kMaxTracks + 3; ++i) body.insert(body.end(), {uint8_t(i), 0, 0, 0});
  MediaTag m = ParseMediaTag(kVideo, body);
  EXPECT_EQ(m.status, ParseStatus::kTooManyTracks);
  EXPECT_EQ(m.tracks.size(), kMaxTracks);
}

TEST(MediaTag, OtherTagTypesGiveNoTrack) {
  // Type 18 is neither audio nor video. The status is still kOk, so a caller has to check that
  // there is a track before using one.
  MediaTag m = ParseMediaTag(18, B({{0x02, 0x00}}));
  EXPECT_TRUE(m.tracks.empty());
  EXPECT_EQ(m.status, ParseStatus::kOk);
}

}  // namespace
}  // namespace pacelens::flv
