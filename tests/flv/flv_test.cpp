#include "protocol/flv/flv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/split_reader.h"

namespace pacelens::flv {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes header(uint8_t flags = 0x05, const char* sig = "FLV") {
  return {uint8_t(sig[0]), uint8_t(sig[1]), uint8_t(sig[2]), 1, flags, 0, 0, 0, 9, 0, 0, 0, 0};
}

// A tag with a chosen previous-tag-size field (by default the right one).
Bytes tag(uint8_t type, uint32_t ts, Bytes data, int64_t prev = -1) {
  AVPacket p;
  p.TypeID = type;
  p.Timestamp = ts;
  p.Length = uint32_t(data.size());
  p.setBody(std::move(data));
  Bytes t = CreateTag(p);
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
    test::SplitReader r(c.in, 1);
    Header h = ParseHeader(r);
    EXPECT_EQ(h.audio, c.audio);
    EXPECT_EQ(h.video, c.video);
    EXPECT_EQ(h.err.text(), c.err);
    if (c.in.size() >= 13) {
      EXPECT_EQ(r.position(), 13u);
    }
  }
}

TEST(ParseTag, DecodesFields) {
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
      Tag t = ParseTag(r);
      EXPECT_EQ(t.type, c.type);
      EXPECT_EQ(t.timestamp, c.ts);
      EXPECT_EQ(t.size, c.size);
      EXPECT_EQ(t.data.size(), c.size);
      EXPECT_EQ(t.err.text(), c.err) << "step " << step;
      EXPECT_EQ(r.position(), c.in.size());
    }
  }
}

TEST(ParseTag, TruncationAtEveryOffset) {
  const Bytes full = tag(9, 0x01020304, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE});
  const size_t dataStart = 11, trailerStart = 11 + 5;
  for (size_t cut = 0; cut < full.size(); ++cut) {
    Bytes in(full.begin(), full.begin() + cut);
    test::SplitReader r(in, 3);
    Tag t = ParseTag(r);
    // An end exactly between two fields is a clean end of that read.
    const bool clean = cut == 0 || cut == dataStart || cut == trailerStart;
    EXPECT_EQ(t.err.text(), clean ? "EOF" : "unexpected EOF") << "cut " << cut;
    if (cut >= dataStart) {
      EXPECT_EQ(t.type, 9);
      EXPECT_EQ(t.size, 5u);
      EXPECT_EQ(t.timestamp, 0x01020304u);
    }
  }
}

TEST(ParseTag, LargeTagsAndAnnouncedButMissingData) {
  // Bigger than the first storage step: the data grows as it arrives.
  Bytes big(700 * 1024 + 3);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  const Bytes in = tag(9, 5, big);
  test::SplitReader r(in, 65536);
  Tag t = ParseTag(r);
  ASSERT_FALSE(t.err);
  EXPECT_EQ(t.data, big);
  // A cut past the first step is still "unexpected EOF".
  Bytes cut(in.begin(), in.begin() + 11 + 600 * 1024);
  test::SplitReader rc(cut, 4096);
  EXPECT_EQ(ParseTag(rc).err.text(), "unexpected EOF");

  // The largest size a tag can announce, followed by three bytes: no 16 MiB taken.
  const Bytes head = {9, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
  test::SplitReader rh(head, 64);
  Tag h = ParseTag(rh);
  EXPECT_EQ(h.err.text(), "unexpected EOF");
  EXPECT_EQ(h.size, 0xFFFFFFu);
  EXPECT_LE(h.data.capacity(), 1024u * 1024u);
}

TEST(ParseTag, PassesOtherErrorsThrough) {
  class Failing : public ByteSource {
   public:
    IoResult Read(std::span<uint8_t>) override { return {0, Error("connection reset")}; }
  } r;
  EXPECT_EQ(ParseTag(r).err.text(), "connection reset");
}

TEST(CreateTag, Layout) {
  AVPacket p;
  p.TypeID = 3;
  p.Length = 4;
  p.Timestamp = 0x01020304;
  p.setBody({0x61, 0x62, 0x63, 0x64});
  EXPECT_EQ(CreateTag(p), (Bytes{0x03, 0x00, 0x00, 0x04, 0x02, 0x03, 0x04, 0x01, 0x00, 0x00, 0x00,
                                 0x61, 0x62, 0x63, 0x64, 0x00, 0x00, 0x00, 0x0F}));

  AVPacket empty;
  empty.TypeID = 8;
  EXPECT_EQ(CreateTag(empty), (Bytes{8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11}));

  // A short body leaves zeros; a long one is cut at Length.
  AVPacket shortBody;
  shortBody.TypeID = 9;
  shortBody.Length = 3;
  shortBody.setBody({7});
  EXPECT_EQ(CreateTag(shortBody), (Bytes{9, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 14}));
  AVPacket longBody;
  longBody.TypeID = 9;
  longBody.Length = 1;
  longBody.setBody({7, 8, 9});
  EXPECT_EQ(CreateTag(longBody), (Bytes{9, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 12}));
}

TEST(NewFlv, FillsTheClientRecord) {
  Flv f = NewFlv("example.com", "live", "s", "", {});
  EXPECT_EQ(f.ID.size(), 32u);
  EXPECT_EQ(f.StreamHost, "example.com");
  EXPECT_EQ(f.StreamPath, "/live/s");
  EXPECT_EQ(f.Protocol, "");
  EXPECT_GT(f.CreateTime, 0);
  EXPECT_EQ(f.dataChanCapacity, 2048u);
  EXPECT_NE(NewFlv("", "", "", "", {}).ID, f.ID);
}

TEST(Flv, NoSource) {
  Flv f = NewFlv("h", "", "", "", {});
  EXPECT_EQ(f.ReadHeader().err.text(), "no io reader set");
  AVPacket p;
  EXPECT_EQ(f.ReadMessage(p).text(), "no io reader is set");
  EXPECT_EQ(f.InBytes, 0);
}

TEST(Flv, HttpBodyStream) {
  // A wrong signature is reported, and the tags after the 13 bytes are still read.
  const Bytes body = concat({header(0x05, "XYZ"), tag(18, 0, {2, 0, 1, 'x'}), tag(8, 10, {0xAF, 0}),
                             tag(9, 20, {0x17, 0, 0, 0, 0}), tag(0x28, 30, {})});
  test::SplitReader r(body, 7);
  Flv f = NewFlv("h", "", "", "", {});
  f.Resp = &r;
  Header h = f.ReadHeader();
  EXPECT_EQ(h.err.text(), "not a flv header");
  EXPECT_EQ(f.InBytes, 13);

  struct Want {
    uint8_t type;
    uint32_t ts, len;
    int64_t chunk;
  } want[] = {{18, 0, 4, 5}, {8, 10, 2, 6}, {9, 20, 5, 7}, {0x28, 30, 0, 0}};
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

TEST(Flv, RequestBodyComesBeforeResponse) {
  const Bytes req = concat({header(), tag(8, 1, {1})});
  test::SplitReader rq(req, 64), rs(Bytes{}, 1);
  Flv f = NewFlv("h", "", "", "", {});
  f.Req = &rq;
  f.Resp = &rs;
  EXPECT_FALSE(f.ReadHeader().err);
  AVPacket p;
  EXPECT_FALSE(f.ReadMessage(p));
}

TEST(Flv, WebSocketOneTagPerMessage) {
  Bytes trailing = tag(9, 50, {1, 2});
  trailing.push_back(0xEE);  // bytes after the tag in a message are ignored
  const Bytes whole = tag(9, 60, {1, 2, 3, 4});
  test::MessageList ws(
      {header(), tag(8, 40, {1}), trailing,
       // header and first tag in one message: that tag is lost
       Bytes(whole.begin(), whole.begin() + 9), Bytes(whole.begin() + 9, whole.end())},
      Error("websocket: close 1000 (normal)"));
  Flv f = NewFlv("h", "", "", "", {});
  f.WsConn = &ws;
  f.IsWebsocket = true;
  EXPECT_FALSE(f.ReadHeader().err);
  AVPacket p;
  ASSERT_FALSE(f.ReadMessage(p));
  EXPECT_EQ(p.Timestamp, 40u);
  ASSERT_FALSE(f.ReadMessage(p));
  EXPECT_EQ(p.Timestamp, 50u);
  // A tag split over two messages.
  EXPECT_EQ(f.ReadMessage(p).text(), "unexpected EOF");
  EXPECT_EQ(f.InBytes, 13 + 16 + 17);
}

TEST(Flv, WebSocketHeaderWithFirstTagLosesTheTag) {
  test::MessageList ws({concat({header(), tag(18, 0, {1})}), tag(9, 33, {1})});
  Flv f = NewFlv("h", "", "", "", {});
  f.WsConn = &ws;
  f.IsWebsocket = true;
  EXPECT_FALSE(f.ReadHeader().err);
  AVPacket p;
  ASSERT_FALSE(f.ReadMessage(p));
  EXPECT_EQ(p.TypeID, 9);
  EXPECT_EQ(p.Timestamp, 33u);
  EXPECT_EQ(f.ReadMessage(p).text(), "closed");
  EXPECT_EQ(f.ReadHeader().err.text(), "closed");
}

TEST(Flv, WebSocketEmptyMessageIsEOF) {
  test::MessageList ws({Bytes{}, Bytes{}});
  Flv f = NewFlv("h", "", "", "", {});
  f.WsConn = &ws;
  f.IsWebsocket = true;
  EXPECT_EQ(f.ReadHeader().err.text(), "EOF");
  EXPECT_EQ(f.InBytes, 13);
  AVPacket p;
  EXPECT_EQ(f.ReadMessage(p).text(), "EOF");
}

}  // namespace
}  // namespace pacelens::flv
