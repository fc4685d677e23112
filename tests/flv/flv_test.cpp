/*
 * Checks the FLV container code: reading the file header and tags, writing tags back, and the Flv
 * client that turns a byte stream or a series of WebSocket messages into packets. Input is built
 * with header, tag and concat, then served through readers that split it into small pieces, so
 * results must not depend on how the bytes arrive. Parsing is done both from a stream, where a tag
 * owns its data, and from memory, where it views the input. The client tests set a source first,
 * call ReadHeader, then call ReadMessage until it returns an error.
 */
#include "protocol/flv/flv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/split_reader.h"

namespace pacelens::flv {
namespace {

using Bytes = std::vector<uint8_t>;

// Gives 13 bytes: the 9-byte header, whose own size is stored in its last four bytes, then the
// zero previous-tag-size that precedes the first tag. In flags, 0x04 is audio and 0x01 is video.
// The signature needs at least three characters.
Bytes header(uint8_t flags = 0x05, const char* sig = "FLV") {
  return {uint8_t(sig[0]), uint8_t(sig[1]), uint8_t(sig[2]), 1, flags, 0, 0, 0, 9, 0, 0, 0, 0};
}

// A tag with a chosen previous-tag-size field (by default the right one).
Bytes tag(uint8_t type, uint32_t ts, Bytes data, int64_t prev = -1) {
  AVPacket p;
  p.TypeID = type;
  p.Timestamp = ts;
  // The length must be taken before the body is moved on the next line, since the vector's size
  // can't be relied on afterwards.
  p.Length = uint32_t(data.size());
  p.setBody(std::move(data));
  Bytes t = CreateTag(p);
  // A negative value keeps the field that CreateTag wrote. Otherwise the last four bytes are
  // overwritten big-endian: for 3 data bytes the right value is 11 + 3 = 14, and the tests pass 3
  // or 18 to break it.
  if (prev >= 0) {
    size_t at = t.size() - 4;
    t[at] = uint8_t(prev >> 24), t[at + 1] = uint8_t(prev >> 16);
    t[at + 2] = uint8_t(prev >> 8), t[at + 3] = uint8_t(prev);
  }
  return t;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ParseHeader, FlagsAndSignature) {
  // Two cases need care. Flags 0xFA set every bit except 0x04 and 0x01, so neither stream is
  // reported. A wrong signature still yields the decoded flags along with the error.
  struct Case {
    Bytes in;
    uint8_t audio, video;
    std::string err;
  } cases[] = {
      {header(0x05), 1, 1, ""},
      {header(0x04), 1, 0, ""},
      {header(0x01), 0, 1, ""},
      {header(0xFA), 0, 0, ""},
      {header(0x05, "FLX"), 1, 1, "not a flv header"},
      {header(0x05, "flv"), 1, 1, "not a flv header"},
      {{}, 0, 0, "EOF"},
      {Bytes(12, 'F'), 0, 0, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    // One byte per read, so the header has to be gathered over many reads. No bytes at all is
    // "EOF", while 12 of the 13 is "unexpected EOF".
    test::SplitReader r(c.in, 1);
    Header h = ParseHeader(r);
    EXPECT_EQ(h.audio, c.audio);
    EXPECT_EQ(h.video, c.video);
    EXPECT_EQ(h.err.text(), c.err);
    // All 13 bytes are consumed even when the signature is wrong, which lets a caller carry on
    // with the tags behind it.
    if (c.in.size() >= 13) {
      EXPECT_EQ(r.position(), 13u);
    }
  }
}

TEST(ParseTag, DecodesFields) {
  // The timestamp 0x01000000 needs the separate high byte, as the first three hold only 24 bits. A
  // wrong trailer is reported as an error, but the decoded fields are still expected.
  struct Case {
    Bytes in;
    uint8_t type;
    uint32_t ts, size;
    std::string err;
  } cases[] = {
      {tag(9, 40, {0x17, 1, 2}), 9, 40, 3, ""},
      {tag(0x28, 0, {1}), 0x28, 0, 1, ""},  // the whole byte is the type
      {tag(8, 0x01000000, {1, 2}), 8, 16777216, 2, ""},
      {tag(8, 0xFFFFFFFF, {}), 8, 0xFFFFFFFF, 0, ""},
      {tag(18, 7, {}), 18, 7, 0, ""},
      {tag(9, 1, {1, 2, 3}, 3 + 15), 9, 1, 3, "check flv previousTagSize error"},
      {tag(9, 1, {1, 2, 3}, 3), 9, 1, 3, "check flv previousTagSize error"},
  };
  for (const Case& c : cases) {
    // The same result whatever the read sizes of the source.
    for (size_t step = 1; step <= c.in.size(); ++step) {
      test::SplitReader r(c.in, step);
      auto [t, err] = ParseTag(r);
      EXPECT_EQ(t.type, c.type);
      EXPECT_EQ(t.timestamp, c.ts);
      EXPECT_EQ(t.data.size(), c.size);
      EXPECT_EQ(err.text(), c.err) << "step " << step;
      // The trailer is consumed even when its value is wrong, so the source is left at the start
      // of the next tag.
      EXPECT_EQ(r.position(), c.in.size());
    }
    // Over bytes in memory: the same fields, the data a view of the input.
    MemoryReader m(c.in);
    auto [v, verr] = ParseTagView(m);
    EXPECT_EQ(v.type, c.type);
    EXPECT_EQ(v.timestamp, c.ts);
    EXPECT_EQ(v.data.size(), c.size);
    // Equal addresses prove that nothing was copied. With no data there is nothing to point at, so
    // the address is not checked.
    if (c.size > 0) {
      EXPECT_EQ(v.data.data(), c.in.data() + kTagHeaderSize);
    }
    EXPECT_TRUE(v.storage().empty());
    EXPECT_EQ(verr.text(), c.err);
  }
}

TEST(ParseTag, TruncationAtEveryOffset) {
  const Bytes full = tag(9, 0x01020304, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE});
  // The 20 bytes split into a header at 0 to 10, data at 11 to 15 and the previous-tag-size at 16
  // to 19.
  const size_t dataStart = 11, trailerStart = 11 + 5;
  // Stops short of the full size, so every round must end in an error. A cut at 11 gives "EOF"
  // because the data read gets no byte at all, while a cut at 12 gives "unexpected EOF".
  for (size_t cut = 0; cut < full.size(); ++cut) {
    Bytes in(full.begin(), full.begin() + cut);
    test::SplitReader r(in, 3);
    auto [t, err] = ParseTag(r);
    MemoryReader m(in);
    auto [v, verr] = ParseTagView(m);
    // An end exactly between two fields is a clean end of that read.
    const bool clean = cut == 0 || cut == dataStart || cut == trailerStart;
    EXPECT_EQ(err.text(), clean ? "EOF" : "unexpected EOF") << "cut " << cut;
    EXPECT_EQ(verr.text(), err.text()) << "cut " << cut;
    // Once the 11 header bytes are in, type and timestamp must be filled although the call fails,
    // so a caller can still tell which tag was cut.
    if (cut >= dataStart) {
      EXPECT_EQ(t.type, 9);
      EXPECT_EQ(t.timestamp, 0x01020304u);
      EXPECT_EQ(v.type, 9);
      EXPECT_EQ(v.timestamp, 0x01020304u);
    }
  }
}

TEST(ParseTag, LargeTagsAndAnnouncedButMissingData) {
  // Bigger than the first storage step: the data grows as it arrives.
  Bytes big(700 * 1024 + 3);
  // Neighbouring bytes differ, so a byte lost or doubled where the storage grows would break the
  // comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  const Bytes in = tag(9, 5, big);
  test::SplitReader r(in, 65536);
  auto [t, err] = ParseTag(r);
  // Stops the test here on failure, since comparing the data would only add noise.
  ASSERT_FALSE(err);
  EXPECT_EQ(Bytes(t.data.begin(), t.data.end()), big);
  // A cut past the first step is still "unexpected EOF".
  Bytes cut(in.begin(), in.begin() + 11 + 600 * 1024);
  test::SplitReader rc(cut, 4096);
  EXPECT_EQ(ParseTag(rc).second.text(), "unexpected EOF");

  // The largest size a tag can announce, followed by three bytes: no 16 MiB taken.
  const Bytes head = {9, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
  test::SplitReader rh(head, 64);
  auto [h, herr] = ParseTag(rh);
  EXPECT_EQ(herr.text(), "unexpected EOF");
  EXPECT_EQ(h.type, 9);
  // The header announces 0xFFFFFF bytes, just under 16 MiB, but only three arrive. Storage must
  // follow the bytes received and not the announced size, or a 14-byte input could claim that much
  // memory.
  EXPECT_LE(h.storage().capacity(), 1024u * 1024u);
}

TEST(ParseTag, PassesOtherErrorsThrough) {
  // Delivers no bytes along with its own error. The parser must hand that text on and not turn a
  // read of zero bytes into "EOF".
  class Failing : public ByteSource {
   public:
    IoResult Read(std::span<uint8_t>) override { return {0, Error("connection reset")}; }
  } r;
  EXPECT_EQ(ParseTag(r).second.text(), "connection reset");
}

TEST(CreateTag, Layout) {
  AVPacket p;
  p.TypeID = 3;
  p.Length = 4;
  // Each byte differs, which shows the split order: the low 24 bits go first as 02 03 04, then the
  // high byte 01. The trailer 0x0F is 11 header bytes plus 4 of data.
  p.Timestamp = 0x01020304;
  p.setBody({0x61, 0x62, 0x63, 0x64});
  EXPECT_EQ(CreateTag(p), (Bytes{0x03, 0x00, 0x00, 0x04, 0x02, 0x03, 0x04, 0x01, 0x00, 0x00, 0x00,
                                 0x61, 0x62, 0x63, 0x64, 0x00, 0x00, 0x00, 0x0F}));

  // Length and timestamp are left at their defaults and come out as zero. The tag is then 15 bytes
  // long with a trailer of 11.
  AVPacket empty;
  empty.TypeID = 8;
  EXPECT_EQ(CreateTag(empty), (Bytes{8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11}));

  // A short body leaves zeros; a long one is cut at Length.
  AVPacket shortBody;
  shortBody.TypeID = 9;
  // Length rules over the body's real size, in the header as well as the trailer: one byte with
  // Length 3 is padded and gives 11 + 3 = 14, while three bytes with Length 1 are cut and give 12.
  shortBody.Length = 3;
  shortBody.setBody({7});
  EXPECT_EQ(CreateTag(shortBody), (Bytes{9, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 14}));
  AVPacket longBody;
  longBody.TypeID = 9;
  longBody.Length = 1;
  longBody.setBody({7, 8, 9});
  EXPECT_EQ(CreateTag(longBody), (Bytes{9, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 12}));
}

TEST(Tag, OwnsOrViewsItsData) {
  const Bytes file = {1, 2, 3, 4};
  // A view only refers to file, so file has to stay alive and unchanged for as long as the view or
  // any copy of it is used.
  Tag view = Tag::View(9, 40, file);
  Tag owned(8, 20, {5, 6});
  // A copy of a view views the same bytes; a copy of an owning tag owns a copy.
  Tag viewCopy = view;
  EXPECT_EQ(viewCopy.data.data(), file.data());
  Tag ownedCopy = owned;
  EXPECT_NE(ownedCopy.data.data(), owned.data.data());
  // After copying an owning tag, its data must point into the new tag's own storage. If it kept
  // the old address, it would dangle once the source tag is destroyed.
  EXPECT_EQ(ownedCopy.data.data(), ownedCopy.storage().data());
  EXPECT_EQ(ownedCopy, owned);
  EXPECT_EQ(viewCopy, Tag(9, 40, file));  // equal by content, wherever it lives
  EXPECT_FALSE(viewCopy == Tag(9, 41, file));
  // A move keeps the storage.
  const uint8_t* at = owned.data.data();
  Tag moved = std::move(owned);
  EXPECT_EQ(moved.data.data(), at);
  // Hands over the same buffer without copying and leaves the tag empty, so the data can be taken
  // only once.
  std::vector<uint8_t> taken = moved.takeData();
  EXPECT_EQ(taken.data(), at);
  EXPECT_TRUE(moved.data.empty());
  EXPECT_EQ(view.takeData(), file);  // a view's data is copied out
}

TEST(CreateTag, OfATagAsOfItsPacket) {
  const Tag t(9, 0x01020304, {0x61, 0x62});
  AVPacket p;
  p.TypeID = 9;
  p.Timestamp = 0x01020304;
  p.Length = 2;
  p.setBody({0x61, 0x62});
  EXPECT_EQ(CreateTag(t), CreateTag(p));
  // The byte already in the batch shows that AppendTag adds at the end and keeps what is there.
  // The total is then 1 + (11 + 2 + 4) + (11 + 0 + 4) = 33.
  Bytes batch = {0xEE};
  AppendTag(batch, t);
  AppendTag(batch, Tag(8, 1));
  EXPECT_EQ(batch.size(), 1 + 17 + 15u);
  EXPECT_EQ(Bytes(batch.begin() + 1, batch.begin() + 18), CreateTag(p));
}

TEST(SplitTags, ViewsEveryTagOfAStreamInMemory) {
  const Bytes a = tag(18, 0, {1, 2, 3}), b = tag(9, 40, {0x17, 1}), c = tag(8, 50, {});
  const Bytes stream = concat({header(), a, b, c});
  std::vector<Tag> tags;
  // The tags view stream, so it must outlive them. The first tag's data begins after the 13 header
  // bytes and 11 bytes of tag header.
  ASSERT_FALSE(SplitTags(stream, tags));
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[1], Tag(9, 40, {0x17, 1}));
  EXPECT_EQ(tags[0].data.data(), stream.data() + 13 + 11);
  EXPECT_TRUE(tags[2].data.empty());

  // An unfinished tail is accepted without error once at least one whole tag was read, but is
  // "unexpected EOF" when there is none. A tag with a wrong trailer always gives an error and is
  // not added to the list.
  struct Case {
    Bytes in;
    size_t tags;
    std::string err;
  } cases[] = {
      {header(), 0, ""},
      {concat({header(), a, Bytes(b.begin(), b.end() - 1)}), 1, ""},  // cut in the last tag
      {concat({header(), Bytes(a.begin(), a.begin() + 5)}), 0, "unexpected EOF"},
      {concat({header(), a, tag(9, 1, {1}, 3)}), 1, "check flv previousTagSize error"},
      {header(0x05, "FLX"), 0, "not a flv header"},
      {Bytes(5, 'F'), 0, "unexpected EOF"},
  };
  for (const Case& c : cases) {
    std::vector<Tag> got;
    EXPECT_EQ(SplitTags(c.in, got).text(), c.err);
    EXPECT_EQ(got.size(), c.tags);
  }
}

TEST(File, WritesAndReadsBack) {
  const std::string path = ::testing::TempDir() + "/flv_test_file.flv";
  const std::vector<Tag> tags = {Tag(18, 0, {2, 0, 1, 'x'}), Tag(9, 0x01000000, {0x17, 1, 0, 0, 0}),
                                 Tag(8, 7, {})};
  ASSERT_FALSE(WriteFile(path, tags));
  File f;
  ASSERT_FALSE(ReadFile(path, f));
  // Compares contents, so tags that own their data can be matched with those that view the bytes
  // of the file.
  EXPECT_EQ(f.tags, tags);
  const auto h = CreateHeader();
  EXPECT_TRUE(std::equal(h.begin(), h.end(), f.bytes.begin()));
  // Moving a vector hands over its buffer, so addresses into it stay valid and the tag views need
  // no adjustment.
  File moved = std::move(f);  // the views follow the bytes
  EXPECT_EQ(moved.tags[0].data.data(), moved.bytes.data() + 13 + 11);
  // Reuses the moved-from object, which ReadFile must accept. The tail of the message is the
  // system's text for the error, as POSIX systems word it.
  EXPECT_EQ(ReadFile("/nonexistent/x.flv", f).text(),
            "cannot read /nonexistent/x.flv: No such file or directory");
  // Byte 4 holds the flags; the first argument sets the audio bit, 4, and the second the video
  // bit, 1.
  EXPECT_EQ(CreateHeader(true, false)[4], 4);
  EXPECT_EQ(CreateHeader(false, true)[4], 1);
}

TEST(NewFlv, FillsTheClientRecord) {
  Flv f = NewFlv("example.com", "live", "s", "", {});
  EXPECT_EQ(f.ID.size(), 32u);
  EXPECT_EQ(f.StreamHost, "example.com");
  EXPECT_EQ(f.StreamPath, "/live/s");
  EXPECT_EQ(f.Protocol, "");
  EXPECT_GT(f.CreateTime, 0);
  // The arguments differ, but the point is that each call makes its own ID, so two clients can be
  // told apart.
  EXPECT_NE(NewFlv("", "", "", "", {}).ID, f.ID);
}

TEST(Flv, NoSource) {
  Flv f = NewFlv("h", "", "", "", {});
  // With no source set, both calls return an error and count no bytes. The two texts differ by one
  // word, and each is checked exactly.
  EXPECT_EQ(f.ReadHeader().err.text(), "no io reader set");
  AVPacket p;
  EXPECT_EQ(f.ReadMessage(p).text(), "no io reader is set");
  EXPECT_EQ(f.InBytes, 0);
}

TEST(Flv, HttpBodyStream) {
  // A wrong signature is reported, and the tags after the 13 bytes are still read.
  const Bytes body = concat({header(0x05, "XYZ"), tag(18, 0, {2, 0, 1, 'x'}), tag(8, 10, {0xAF, 0}),
                             tag(9, 20, {0x17, 0, 0, 0, 0}), tag(0x28, 30, {})});
  // Seven bytes per read line up with neither the header nor the tags, so fields are split across
  // reads.
  test::SplitReader r(body, 7);
  Flv f = NewFlv("h", "", "", "", {});
  f.Resp = &r;
  Header h = f.ReadHeader();
  EXPECT_EQ(h.err.text(), "not a flv header");
  EXPECT_EQ(f.InBytes, 13);

  struct Want {
    uint8_t type;
    uint32_t ts, len;
    // Chosen from the tag type: 5 for 18, 6 for 8, 7 for 9, and 0 for a type that is none of
    // these.
    int64_t chunk;
  } want[] = {{18, 0, 4, 5}, {8, 10, 2, 6}, {9, 20, 5, 7}, {0x28, 30, 0, 0}};
  // Tracks the expected count: 13 for the header, then data plus 15 per tag, for 11 bytes of
  // header and 4 of trailer. The final "EOF" must leave it unchanged.
  int64_t in = 13;
  for (const Want& w : want) {
    AVPacket p;
    ASSERT_FALSE(f.ReadMessage(p));
    EXPECT_EQ(p.TypeID, w.type);
    EXPECT_EQ(p.Timestamp, w.ts);
    EXPECT_EQ(p.Length, w.len);
    EXPECT_EQ(p.Body.size(), w.len);
    EXPECT_EQ(p.ChunkID, w.chunk);
    EXPECT_EQ(p.StreamID, 1u);
    in += w.len + 15;
    EXPECT_EQ(f.InBytes, in);
  }
  AVPacket p;
  EXPECT_EQ(f.ReadMessage(p).text(), "EOF");
  EXPECT_EQ(f.InBytes, in);
}

TEST(Flv, BodiesOutliveLaterReads) {
  const Bytes body = concat({header(), tag(9, 1, {1, 2, 3}), tag(9, 2, {4, 5, 6})});
  // The step is the whole stream, so both tags can arrive in one read. The first packet's body
  // must still be intact after the second ReadMessage, which rules out a shared buffer that gets
  // overwritten.
  test::SplitReader r(body, body.size());
  Flv f = NewFlv("h", "", "", "", {});
  f.Resp = &r;
  f.ReadHeader();
  AVPacket a, b;
  ASSERT_FALSE(f.ReadMessage(a));
  ASSERT_FALSE(f.ReadMessage(b));
  EXPECT_EQ(Bytes(a.Body.begin(), a.Body.end()), (Bytes{1, 2, 3}));
  EXPECT_EQ(Bytes(b.Body.begin(), b.Body.end()), (Bytes{4, 5, 6}));
}

TEST(Flv, WebSocketOneTagPerMessage) {
  Bytes trailing = tag(9, 50, {1, 2});
  trailing.push_back(0xEE);  // bytes after the tag in a message are ignored
  const Bytes whole = tag(9, 60, {1, 2, 3, 4});
  test::MessageList ws(
      {header(), tag(8, 40, {1}), trailing, Bytes(whole.begin(), whole.begin() + 9),
       Bytes(whole.begin() + 9, whole.end())},
      Error("websocket: close 1000 (normal)"));
  Flv f = NewFlv("h", "", "", "", {});
  f.WsConn = &ws;
  // Selects the message source in WsConn instead of the byte stream in Resp, so both fields have
  // to be set before ReadHeader.
  f.IsWebsocket = true;
  EXPECT_FALSE(f.ReadHeader().err);
  AVPacket p;
  ASSERT_FALSE(f.ReadMessage(p));
  EXPECT_EQ(p.Timestamp, 40u);
  ASSERT_FALSE(f.ReadMessage(p));
  EXPECT_EQ(p.Timestamp, 50u);
  // A tag split over two messages.
  EXPECT_EQ(f.ReadMessage(p).text(), "unexpected EOF");
  // Counts the header and the two whole tags, 46 bytes. The ignored extra byte and the 9 bytes of
  // the cut tag are left out.
  EXPECT_EQ(f.InBytes, 13 + 16 + 17);
}

TEST(Flv, WebSocketTagsInTheHeaderMessageAreRead) {
  struct Case {
    // Tags that share the header's message must be returned before the next message is fetched. A
    // tag cut at the end of that message is an error and is not completed from the following one.
    std::vector<Bytes> messages;
    std::vector<uint32_t> timestamps;  // of the tags read, in order
    std::string end;
  } cases[] = {
      // The header and two tags in one message, then one tag a message.
      {{concat({header(), tag(18, 0, {1}), tag(9, 33, {1, 2})}), tag(8, 40, {1})},
       {0, 33, 40},
       "closed"},
      {{concat({header(), tag(18, 0, {1})}), tag(9, 33, {1})}, {0, 33}, "closed"},
      {{header(), tag(9, 33, {1})}, {33}, "closed"},
      // A tag cut at the end of the header's message.
      {{concat({header(), tag(18, 0, {1}), Bytes{9, 0, 0}}), tag(8, 40, {1})},
       {0},
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    test::MessageList ws(c.messages);
    Flv f = NewFlv("h", "", "", "", {});
    f.WsConn = &ws;
    f.IsWebsocket = true;
    EXPECT_FALSE(f.ReadHeader().err);
    std::vector<uint32_t> got;
    AVPacket p;
    Error err;
    // The assignment inside the condition keeps the first error for the check below and stops
    // before its packet is recorded. The limit of 10 ends the loop even if no error ever comes.
    for (int i = 0; i < 10 && !(err = f.ReadMessage(p)); ++i) got.push_back(p.Timestamp);
    EXPECT_EQ(got, c.timestamps);
    EXPECT_EQ(err.text(), c.end);
  }
}

TEST(Flv, WebSocketEmptyMessageIsEOF) {
  test::MessageList ws({Bytes{}, Bytes{}});
  Flv f = NewFlv("h", "", "", "", {});
  f.WsConn = &ws;
  f.IsWebsocket = true;
  EXPECT_EQ(f.ReadHeader().err.text(), "EOF");
  // ReadHeader counts its 13 bytes even though the message held none, so this figure is no proof
  // that a header arrived.
  EXPECT_EQ(f.InBytes, 13);
  AVPacket p;
  EXPECT_EQ(f.ReadMessage(p).text(), "EOF");
}

}  // namespace
}  // namespace pacelens::flv
