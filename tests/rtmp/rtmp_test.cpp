/*
 * Tests the session object against hand-built wire bytes over an in-memory connection pair,
 * without sockets. Input is written to the peer end, and the session is then driven through
 * ReadMessage, through readOneMessage plus handleMessage for one step at a time, or by calling a
 * handler directly. What it wrote back is drained from the peer and compared as raw bytes or
 * decoded by parseSent. Draining empties the buffer, so a check sees just the output since the
 * previous one. The URL splitter is tested on its own at the end.
 */
#include "protocol/rtmp/rtmp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/rtmp/chunk_bytes.h"
#include "tests/support/duplex.h"
#include "tests/support/timing.h"
#include "utils/log/log.h"

namespace pacelens::rtmp {
namespace {

using namespace testbytes;
using test::DuplexConn;
using Values = std::vector<amf::Value>;

// Spaces may stand between bytes but not inside one: digits are taken in pairs, so "0006 01" gives
// 00 06 01, and a single digit left at the end is dropped. A character that is no hex digit at the
// start of a pair makes stoi throw.
Bytes hex(std::string_view text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The values follow each other in one buffer with no count or separator, which is how a command
// body is laid out: name, transaction number, then the arguments.
Bytes amf0(const Values& values) {
  MemoryWriter w;
  amf::Encoder enc;
  for (const auto& v : values) enc.Encode(w, v, amf::kAmf0);
  return w.data();
}

// Sent on chunk stream 3 as type 20, an AMF0 command, with timestamp 0. The sid is the message
// stream the command belongs to: 0 for the connection itself, otherwise a created stream.
Bytes command(uint32_t sid, const Values& values) { return message(3, 20, 0, sid, amf0(values)); }

amf::Object object(std::initializer_list<std::pair<const char*, amf::Value>> props) {
  amf::Object o;
  for (const auto& [k, v] : props) o.Set(k, v);
  return o;
}

amf::Object status(const char* level, const char* code, const char* desc) {
  return object({{"level", level}, {"code", code}, {"description", desc}});
}

// One message the session wrote, decoded.
struct Sent {
  uint8_t type = 0;
  uint32_t sid = 0;
  Bytes body;
  Values values;  // the AMF0 values of a command
};

// Decodes the session's output with the same ReadChunk the session reads with. The caller must
// pass the chunk size the session wrote with, since a wrong one would take payload bytes for chunk
// headers. A Set Chunk Size message in the output comes back in the list like the others.
std::vector<Sent> parseSent(const Bytes& wire, uint32_t chunkSize = 128) {
  MemoryReader reader(wire);
  ChunkStreams streams;
  int64_t n = 0;
  std::vector<Sent> out;
  while (true) {
    auto [msg, err] = ReadChunk(reader, chunkSize, streams, n);
    // Running out of bytes is the normal way out. Another error fails the test, yet what was
    // decoded so far is still returned.
    if (err) {
      EXPECT_TRUE(isEOF(err)) << err.text();
      return out;
    }
    Sent s{msg.TypeID, msg.StreamID, Bytes(msg.Body.begin(), msg.Body.end()), {}};
    if (msg.TypeID == 20) {
      MemoryReader body(msg.Body);
      amf::Decoder dec;
      // A command carries no count of its values, so decoding goes on until the body is used up.
      // The break after a failed decode keeps a broken body from looping here.
      while (body.remaining() > 0) {
        auto [v, e] = dec.Decode(body, amf::kAmf0);
        EXPECT_FALSE(e) << e.text();
        if (e) break;
        s.values.push_back(v);
      }
    }
    out.push_back(std::move(s));
  }
}

// A session whose connection is one end of a pair, with the test holding the other. No handshake
// takes place, so the first byte written to peer is already read as a chunk header.
struct Fixture {
  std::unique_ptr<Rtmp> r = NewRtmp();
  std::shared_ptr<DuplexConn> client, peer;
  Fixture() {
    auto [a, b] = DuplexConn::Pair();
    client = a;
    peer = b;
    r->setConn(client);
  }
  // Assumes chunks of 128 bytes. A test that makes the session write larger ones has to call
  // parseSent with that size itself.
  std::vector<Sent> sent() { return parseSent(peer->Drain()); }
};

// Captures the log lines for the test's lifetime.
struct LogCapture {
  std::vector<std::string> lines;
  // Guards lines, as a log line may arrive from another thread while a test is searching.
  std::mutex mutex;
  LogCapture() {
    // The writer is global and keeps a pointer to this object, so an instance must stay where it
    // was built, and two of them cannot capture at the same time.
    log::setWriter([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.emplace_back(line);
    });
  }
  // Takes the writer out again so that no later log line reaches a destroyed object. Tests declare
  // the capture after the Fixture, so it goes first and lines logged while the session is torn
  // down do not land here.
  ~LogCapture() { log::setWriter(nullptr); }
  bool contains(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// ---------------------------------------------------------------------------------
// Protocol control and user control messages

TEST(ControlMessages, ExactBytes) {
  // The expected bytes read as chunk stream 2 with a full header, timestamp (3 bytes), body length
  // (3), type, message stream (4), body. For sendACK(5000000) that is length 4, type 3, stream 0
  // and 5000000 as 004C4B40.
  struct Case {
    std::function<Error(Rtmp&)> send;
    const char* bytes;
  } cases[] = {
      {[](Rtmp& r) { return r.sendACK(5000000); }, "02 000000 000004 03 00000000 004C4B40"},
      {[](Rtmp& r) { return r.sendSetChunkSize(4096); }, "02 000000 000004 01 00000000 00001000"},
      {[](Rtmp& r) { return r.sendWindowACK(2500000); }, "02 000000 000004 05 00000000 002625A0"},
      {[](Rtmp& r) { return r.sendSetPeerBandwidth(5000000, 2); },
       "02 000000 000005 06 00000000 004C4B40 02"},
      {[](Rtmp& r) { return r.sendStreamStatus(0, 1); },
       "02 000000 000006 04 00000000 0000 00000001"},
      {[](Rtmp& r) { return r.sendStreamStatus(1, 1); },
       "02 000000 000006 04 00000000 0001 00000001"},
      {[](Rtmp& r) { return r.sendPingResponse(0x123); },
       "02 000000 000006 04 00000000 0007 00000123"},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_FALSE(c.send(*f.r));
    EXPECT_EQ(f.peer->Drain(), hex(c.bytes)) << c.bytes;
    // Header and body have to leave in a single write.
    EXPECT_EQ(f.client->writes(), 1);
  }
}

TEST(ControlMessages, PingRequestCarriesTheSessionAge) {
  Fixture f;
  // The age is read from the session's own clock between these two readings of it.
  const int64_t before = nowMillis();
  // Moves the session's start 12.5 s into the past, which gives the age a known lower bound
  // without any waiting.
  f.r->CreateTime = before - 12500;
  ASSERT_FALSE(f.r->sendPingRequest());
  const int64_t after = nowMillis();
  const Bytes wire = f.peer->Drain();
  ASSERT_EQ(wire.size(), 18u);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 14), hex("02 000000 000006 04 00000000 0006"));
  // The first byte is widened to unsigned before the shift by 24, which could otherwise reach the
  // sign bit of an int. The other three shifts stay within an int.
  const uint32_t ms = uint32_t(wire[14]) << 24 | wire[15] << 16 | wire[16] << 8 | wire[17];
  EXPECT_GE(ms, 12500u);
  EXPECT_LE(ms, uint32_t(after - f.r->CreateTime));
}

TEST(ControlMessages, ReceivedOnesAreAppliedNotReturned) {
  Fixture f;
  const Bytes audio(300, 0xAB);
  // One ReadMessage call has to get through all of these and return the audio message behind them.
  // The chunk size change must stand directly before the audio, which is written as a single
  // 300-byte chunk: with 128 still in force the reader would look for a chunk header inside the
  // payload. The abort names chunk stream 4, which has nothing pending, and the audio that then
  // arrives on that stream must come through whole.
  f.peer->Write(message(2, 4, 0, 0, hex("0006 00000123")) +  // ping request
                message(2, 4, 0, 0, hex("0000 00000001")) +  // stream begin
                message(2, 4, 0, 0, hex("0007 00000001")) +  // ping response
                message(2, 4, 0, 0, hex("0006 0000")) +      // short: ignored
                message(2, 5, 0, 0, hex("0000")) +           // short: ignored
                message(2, 6, 0, 0, hex("004C4B40 02")) +    // peer bandwidth
                message(2, 3, 0, 0, hex("00001000")) +       // acknowledgement
                message(2, 2, 0, 0, hex("00000004")) +       // abort
                message(5, 18, 0, 1, {}) +                   // zero length
                message(2, 1, 0, 0, hex("00001000")) +       // chunk size 4096
                message(4, 8, 77, 1, audio, 4096));
  auto [pkt, err] = f.r->ReadMessage();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(pkt.TypeID, 8);
  EXPECT_EQ(pkt.Timestamp, 77u);
  EXPECT_EQ(Bytes(pkt.Body.begin(), pkt.Body.end()), audio);
  EXPECT_EQ(f.r->inChunkSize, 4096u);
  // The two-byte window message was dropped, not read as a number, so no acknowledgements are due.
  EXPECT_EQ(f.r->windowAckSize, 0u);
  // Only the ping request was answered, with the same value.
  EXPECT_EQ(f.peer->Drain(), hex("02 000000 000006 04 00000000 0007 00000123"));
}

// A usable size needs four bytes and a value above zero. Either failure comes back as the error of
// ReadMessage, and the size in force stays at 128.
TEST(ControlMessages, BadSetChunkSizeEndsTheSession) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {{"00000000", "RTMP peer set chunk size 0"},
               {"000010", "RTMP Set Chunk Size message of 3 bytes is too short"}};
  for (const Case& c : cases) {
    Fixture f;
    f.peer->Write(message(2, 1, 0, 0, hex(c.body)));
    EXPECT_EQ(f.r->ReadMessage().second.text(), c.error);
    EXPECT_EQ(f.r->inChunkSize, 128u);
  }
}

TEST(ReadMessage, AcknowledgesAtHalfTheWindow) {
  for (bool window : {true, false}) {
    Fixture f;
    Bytes wire = window ? message(2, 5, 0, 0, hex("000003E8")) : Bytes();  // 1000
    const Bytes audio(300, 1);
    // 300 bytes in chunks of 128 take three chunks: a 12-byte header, two 1-byte continuation
    // headers and the payload make 314. The window message before them takes 12 + 4 = 16.
    for (int i = 0; i < 5; ++i) wire = wire + message(4, 8, i * 20, 1, audio);  // 314 bytes each
    f.peer->Write(wire);
    // The count is compared with the last acknowledged one as a call begins, before it reads. With
    // half the window at 500, 330 is too little, 644 is sent, 958 is just 314 further on, and 1272
    // is 628 further on and sent. The bytes of the fifth message are counted but not yet checked.
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(f.r->ReadMessage().second);
    const Bytes acks = f.peer->Drain();
    if (!window) {
      EXPECT_TRUE(acks.empty());
      continue;
    }
    // Checked at the start of each call: 0, 330, 644 (ack), 958, 1272 (ack).
    EXPECT_EQ(acks, hex("02 000000 000004 03 00000000 00000284") +
                        hex("02 000000 000004 03 00000000 000004F8"));
    EXPECT_EQ(f.r->ackSize, 1272u);
  }
}

TEST(ReadMessage, DeadlineIsAFixedPointPerMessage) {
  Fixture f;
  f.r->readTimeout = std::chrono::milliseconds(150);
  // Bytes keep coming, but the whole message takes longer than the limit.
  const Bytes wire = message(4, 9, 0, 1, Bytes(400, 2));
  // Lets the test end the trickle early; atomic because both threads use it.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // The message is 415 bytes on the wire and comes 10 at a time every 20 ms, so no single gap
    // gets near 150 ms. A limit restarted by each arriving byte would never run out, and the
    // message would be returned whole.
    for (size_t i = 0; i < wire.size() && !stop; i += 10) {
      f.peer->Write(Bytes(wire.begin() + i, wire.begin() + std::min(wire.size(), i + 10)));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto start = std::chrono::steady_clock::now();
  auto [pkt, err] = f.r->ReadMessage();
  auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  trickle.join();
  EXPECT_EQ(err.text(), "read memory: i/o timeout");
  // At the deadline, not once the trickle is over (about 0.8 s on an idle machine).
  EXPECT_LT(took, std::chrono::milliseconds(150) + test::kSlack);
}

TEST(ReadMessage, WithoutConnection) {
  auto r = NewRtmp();
  EXPECT_EQ(r->ReadMessage().second.text(), "cannot ReadMessage, r.conn is nil");
}

// Aggregate record: type, size(3), timestamp(3+1), stream id(3), data, back pointer(4).
Bytes record(uint8_t type, uint32_t ts, const Bytes& data, bool backPointer = true) {
  // The timestamp is stored as its low 24 bits followed by the top 8. The stream id stays zero.
  Bytes r = {type,
             uint8_t(data.size() >> 16),
             uint8_t(data.size() >> 8),
             uint8_t(data.size()),
             uint8_t(ts >> 16),
             uint8_t(ts >> 8),
             uint8_t(ts),
             uint8_t(ts >> 24),
             0,
             0,
             0};
  r = r + data;
  // The back pointer repeats the record's length, 11 header bytes plus the data. Just its last
  // byte is filled in, so data may be 244 bytes at most.
  if (backPointer) r = r + Bytes{0, 0, 0, uint8_t(11 + data.size())};
  return r;
}

TEST(ReadMessage, SplitsAggregates) {
  Fixture f;
  // Audio times are moved so that the first audio record falls on the aggregate's own time: with
  // base 1000 and aggregate time 5000, the record at 1023 comes out at 5000 + 23 = 5023. Video and
  // script records do not shift; they get 5000 whatever they carry.
  const Bytes agg = record(8, 1000, {1, 1}) + record(9, 1010, {2, 2, 2}) + record(8, 1023, {3}) +
                    record(18, 7, {4, 4});
  // Two aggregates: the second one's first audio record has timestamp 0, so the next
  // audio record becomes the base. The last record has no back pointer.
  const Bytes agg2 = record(8, 0, {5}) + record(8, 40, {6}) + record(8, 60, {7}, false);
  f.peer->Write(message(4, 22, 5000, 1, agg) + message(4, 22, 9000, 1, agg2) +
                message(4, 8, 9999, 1, {8}));
  struct Want {
    uint8_t type;
    uint32_t ts;
    Bytes body;
  } want[] = {{8, 5000, {1, 1}}, {9, 5000, {2, 2, 2}}, {8, 5023, {3}}, {18, 5000, {4, 4}},
              {8, 9000, {5}},    {8, 9000, {6}},       {8, 9020, {7}}, {8, 9999, {8}}};
  // One ReadMessage call gives one record, so the rest of an aggregate has to be handed out before
  // the next message is read from the wire.
  for (const Want& w : want) {
    auto [pkt, err] = f.r->ReadMessage();
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(pkt.TypeID, w.type);
    EXPECT_EQ(pkt.Timestamp, w.ts);
    // Split records come out with stream 0. The plain message at 9999 keeps the 1 it was sent
    // with.
    EXPECT_EQ(pkt.StreamID, w.ts == 9999 ? 1u : 0u);
    EXPECT_EQ(Bytes(pkt.Body.begin(), pkt.Body.end()), w.body);
  }
}

// The need value is an offset from the start of the whole body, not the size of the missing piece.
// In the second case a full record takes 11 + 3 + 4 = 18 bytes, so the next header needs 18 + 11 =
// 29 of the 23 present. In the third the header fits, but its 9 data bytes would end at 20 of 12.
TEST(ReadMessage, AggregateThatOverrunsItsBody) {
  struct Case {
    Bytes body;
    const char* error;
  } cases[] = {
      {Bytes(5, 8), "parser Aggregate Message error,need=11 have=5"},
      {record(8, 1, {1, 2, 3}) + Bytes(5, 8), "parser Aggregate Message error,need=29 have=23"},
      {Bytes{8, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1}, "parser Aggregate Message error,need=20 have=12"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.peer->Write(message(4, 22, 100, 1, c.body));
    auto [pkt, err] = f.r->ReadMessage();
    // In the second case the intact first record is delivered before the error, so the error shows
    // up on the following call.
    if (pkt.TypeID == 8 && !err) std::tie(pkt, err) = f.r->ReadMessage();
    EXPECT_EQ(err.text(), c.error);
  }
}

// ---------------------------------------------------------------------------------
// Commands, playing side

TEST(Commands, ConnectObjectOfAPlayer) {
  Fixture f;
  // The encoded body comes to 183 bytes and therefore spans two chunks, so decoding it also checks
  // the continuation header.
  ASSERT_FALSE(f.r->sendConnect("live", "rtmp://h/live"));
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, 20);
  EXPECT_EQ(sent[0].sid, 0u);
  const amf::Object want = object({{"app", "live"},
                                   {"tcUrl", "rtmp://h/live"},
                                   {"flashVer", "LNX 9,0,124,2"},
                                   {"fpad", false},
                                   {"capabilities", 15.0},
                                   {"audioCodecs", 4071.0},
                                   {"videoCodecs", 252.0},
                                   {"videoFunction", 1.0}});
  // Transaction number 1 matters beyond this message: the reply is recognised by it.
  EXPECT_EQ(sent[0].values, (Values{"connect", 1.0, want}));
}

TEST(Commands, ExchangeUpToPlay) {
  Fixture f;
  f.r->StreamName = "stream";
  // A connect result with another code, and the results of ids 2 and 3, change nothing.
  f.peer->Write(command(0, {"_result", 1.0, nullptr,
                            status("status", "NetConnection.Connect.Rejected", "")}) +
                command(0, {"_result", 2.0, nullptr, nullptr}) +
                command(0, {"_result", 3.0, nullptr, nullptr}));
  // Reading and handling are called by hand so that the output of each step can be checked before
  // the next one.
  for (int i = 0; i < 3; ++i) {
    auto [msg, err] = f.r->readOneMessage();
    ASSERT_FALSE(err);
    EXPECT_FALSE(f.r->handleMessage(msg));
  }
  EXPECT_TRUE(f.peer->Drain().empty());

  // The window arrives first and is just remembered. The session sends it back when the connect
  // result comes in, ahead of createStream.
  f.peer->Write(message(2, 5, 0, 0, hex("004C4B40")) +
                command(0, {"_result", 1.0, nullptr,
                            status("status", "NetConnection.Connect.Success", "ok")}));
  for (int i = 0; i < 2; ++i) {
    auto [msg, err] = f.r->readOneMessage();
    ASSERT_FALSE(f.r->handleMessage(msg));
  }
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, hex("004C4B40"));  // window acknowledgement size echoed
  EXPECT_EQ(sent[0].type, 5);
  EXPECT_EQ(sent[1].values, (Values{"createStream", 4.0, nullptr}));

  // Number 4 marks this as the answer to createStream; its last value is the new stream's id,
  // which play must then be sent on.
  f.peer->Write(command(0, {"_result", 4.0, nullptr, 1.0}));
  auto [msg, err] = f.r->readOneMessage();
  ASSERT_FALSE(f.r->handleMessage(msg));
  EXPECT_EQ(f.r->StreamID, 1u);
  // Read in order: chunk stream 3, timestamp 0, length 26, type 20, message stream 1 in
  // little-endian order, then the string "play", the number 5, a null and the string "stream". The
  // body adds up as 7 + 9 + 1 + 9 = 26.
  EXPECT_EQ(f.peer->Drain(),
            hex("03 000000 00001A 14 01000000 02 0004 706C6179 00 4014000000000000 "
                "05 02 0006 73747265616D"));
}

TEST(Commands, CreateStreamResultSetsTheStreamID) {
  Fixture f;
  f.r->StreamName = "s";
  // Uses 7 rather than the usual 1, so that a fixed stream id would be noticed. The arguments are
  // the command object, the info object, the transaction number and the created stream's id.
  ASSERT_FALSE(f.r->onResult({}, {}, 4, 7));
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sid, 7u);
  EXPECT_EQ(sent[0].values, (Values{"play", 5.0, nullptr, "s"}));
}

TEST(Commands, PublisherExchange) {
  Fixture f;
  f.r->IsPublisher = true;
  f.r->StreamName = "pub";
  // Stands for a Set Chunk Size already received from the server.
  f.r->inChunkSize = 4096;
  ASSERT_FALSE(f.r->sendConnect("live", "rtmp://h/live"));
  ASSERT_FALSE(f.r->onResult({}, status("status", "NetConnection.Connect.Success", ""), 1, 0));
  ASSERT_FALSE(f.r->onResult({}, {}, 4, 1));
  // The output can be parsed with 4096 throughout even though the size changes at the third
  // message: the connect body is 126 bytes and fits in one chunk of 128, so its bytes are the same
  // under both sizes.
  auto sent = parseSent(f.peer->Drain(), 4096);
  // One connect, five messages set off by its success (window, chunk size, releaseStream,
  // FCPublish, createStream) and the publish that follows the createStream result.
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[0].values, (Values{"connect", 1.0,
                                    object({{"app", "live"},
                                            {"tcUrl", "rtmp://h/live"},
                                            {"flashVer", "FMLE/3.0 (compatible; Lavf58.20.100)"},
                                            {"type", "nonprivate"}})}));
  EXPECT_EQ(sent[1].type, 5);
  EXPECT_EQ(sent[2].body, hex("00001000"));  // our chunk size follows the server's
  EXPECT_EQ(sent[3].values, (Values{"releaseStream", 2.0, nullptr, "pub"}));
  EXPECT_EQ(sent[4].values, (Values{"FCPublish", 3.0, nullptr, "pub"}));
  EXPECT_EQ(sent[5].values, (Values{"createStream", 4.0, nullptr}));
  EXPECT_EQ(sent[6].values, (Values{"publish", 5.0, nullptr, "pub", "live"}));
  EXPECT_EQ(f.r->otChunkSize, 4096u);
}

// For onStatus the level decides about failure and the code about opening: the two Start codes
// open the session, and UnpublishNotify ends it as an EOF. An _error command is a failure whatever
// its level, which is why the empty level still gives the text " code= description=", starting
// with a space. Unknown commands and an info that is no object are passed over, but a first value
// that is no string is an error.
TEST(Commands, StatusAndErrorReplies) {
  struct Case {
    Values cmd;
    std::string error;
    bool open;
  } cases[] = {
      {{"onStatus", 0.0, nullptr, status("status", "NetStream.Play.Reset", "x")}, "", false},
      {{"onStatus", 0.0, nullptr, status("status", "NetStream.Play.Start", "x")}, "", true},
      {{"onStatus", 0.0, nullptr, status("status", "NetStream.Publish.Start", "x")}, "", true},
      {{"onStatus", 0.0, nullptr, status("status", "NetStream.Play.UnpublishNotify", "x")},
       "EOF",
       false},
      {{"onStatus", 0.0, nullptr, status("error", "NetStream.Play.StreamNotFound", "not here")},
       "error code=NetStream.Play.StreamNotFound description=not here",
       false},
      {{"_error", 1.0, nullptr, status("error", "NetConnection.Connect.Rejected", "no")},
       "error code=NetConnection.Connect.Rejected description=no",
       false},
      // Fields of another type read as empty.
      {{"onStatus", 0.0, nullptr,
        object({{"level", 3.0}, {"code", "NetStream.Play.Start"}, {"description", true}})},
       "",
       true},
      {{"_error", 1.0, nullptr, object({{"level", nullptr}, {"code", amf::Array{}}})},
       " code= description=",
       false},
      {{"onStatus", 0.0, nullptr, "not an object"}, "", false},
      {{"onBWDone", 0.0, nullptr}, "", false},
      {{"releaseStream", 0.0, nullptr, "x"}, "", false},
      {{5.0}, "not a amf command", false},
  };
  for (const Case& c : cases) {
    Fixture f;
    LogCapture logs;
    f.peer->Write(command(1, c.cmd));
    auto [msg, err] = f.r->readOneMessage();
    ASSERT_FALSE(err);
    EXPECT_EQ(f.r->handleMessage(msg).text(), c.error);
    EXPECT_EQ(f.r->isOpen, c.open);
    // None of these replies may trigger an answer.
    EXPECT_TRUE(f.peer->Drain().empty());
  }
}

TEST(Commands, OnStatusIsLogged) {
  Fixture f;
  LogCapture logs;
  ASSERT_FALSE(f.r->onStatus(status("status", "NetStream.Play.Start", "Started playing stream.")));
  EXPECT_TRUE(logs.contains(
      "onStatus level=status code=NetStream.Play.Start description=Started playing stream."));
}

TEST(Commands, Amf3CommandSkipsItsFirstByte) {
  Fixture f;
  // Type 17 puts one extra byte before the values, which here are still AMF0. Left in place, that
  // 0 would be taken for the AMF0 marker of a number, and the command name would be lost.
  f.peer->Write(message(
      3, 17, 0, 1,
      Bytes{0} + amf0({"onStatus", 0.0, nullptr, status("status", "NetStream.Play.Start", "")})));
  auto [msg, err] = f.r->readOneMessage();
  ASSERT_FALSE(f.r->handleMessage(msg));
  EXPECT_TRUE(f.r->isOpen);
}

// ---------------------------------------------------------------------------------
// Serving side

TEST(Serving, ConnectAnswers) {
  Fixture f;
  LogCapture logs;
  // Set before onConnect, which starts the keep-alive pings. An hour keeps a ping from landing
  // among the four messages counted below.
  f.r->keepAlivePeriod = std::chrono::hours(1);
  ASSERT_FALSE(f.r->onConnect(object({{"app", "live/"},
                                      {"flashVer", "FMLE/3.0"},
                                      {"tcUrl", "rtmp://example.com:1936/live"},
                                      {"objectEncoding", 3.0}}),
                              {}, 1));
  // The slash at the end of the app is cut off, and the host comes from tcUrl without its port.
  EXPECT_EQ(f.r->StreamApp, "live");
  EXPECT_EQ(f.r->StreamHost, "example.com");
  EXPECT_EQ(f.r->objectEncoding, 3);
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].type, 5);
  EXPECT_EQ(sent[0].body, hex("004C4B40"));
  EXPECT_EQ(sent[1].type, 6);
  EXPECT_EQ(sent[1].body, hex("004C4B40 02"));
  EXPECT_EQ(sent[2].type, 1);
  EXPECT_EQ(sent[2].body, hex("00000080"));
  // The client's objectEncoding is handed back in the info object of the result.
  amf::Object info = status("status", "NetConnection.Connect.Success", "Connection succeeded.");
  info.Set("objectEncoding", 3.0);
  EXPECT_EQ(sent[3].values,
            (Values{"_result", 1.0, object({{"fmsVer", "FMS/3,0,1,123"}, {"capabilities", 31.0}}),
                    info}));
  // The in-memory connection gives no address, hence the empty ip.
  EXPECT_TRUE(logs.contains("New rtmp connect command id=" + f.r->ID +
                            " ip= app=live flashVer=FMLE/3.0 tcUrl=rtmp://example.com:1936/live"));
}

// A field of the wrong type counts as missing, which is fatal for app but not for the others. A
// flashVer of "relay" is accepted and answered like the rest, but its connect is not logged.
TEST(Serving, ConnectRefusedOrQuiet) {
  struct Case {
    amf::Object cmd;
    std::string error;
    bool logged;
  } cases[] = {
      {object({{"app", ""}}), "wrong rtmp connect command, there is no app", false},
      {object({{"app", 5.0}}), "wrong rtmp connect command, there is no app", false},
      {object({}), "wrong rtmp connect command, there is no app", false},
      {object({{"app", "api"}}), "application (api) does not allow connections", false},
      {object({{"app", "live"}, {"flashVer", "relay"}}), "", false},
      {object({{"app", "live"}, {"flashVer", 1.0}, {"tcUrl", false}, {"objectEncoding", "x"}}), "",
       true},
  };
  for (const Case& c : cases) {
    Fixture f;
    LogCapture logs;
    EXPECT_EQ(f.r->onConnect(c.cmd, {}, 1).text(), c.error);
    EXPECT_EQ(logs.contains("New rtmp connect command"), c.logged);
    // A refusal is reported to the caller without writing to the peer, whereas an accepted connect
    // writes its answers.
    EXPECT_EQ(f.peer->Drain().empty(), !c.error.empty());
  }
}

TEST(Serving, StreamCommands) {
  Fixture f;
  LogCapture logs;
  f.r->StreamApp = "live";
  f.peer->Write(command(0, {"createStream", 2.0, nullptr}) +
                command(0, {"createStream", 3.0, nullptr}) +
                command(1, {"play", 4.0, nullptr, "stream?a=1"}));
  // The second createStream is logged but neither answered nor returned as an error, so the play
  // behind it still works. That leaves three messages: the first createStream's result, stream
  // begin and the play status.
  for (int i = 0; i < 3; ++i) {
    auto [msg, err] = f.r->readOneMessage();
    ASSERT_FALSE(f.r->handleMessage(msg));
  }
  EXPECT_TRUE(logs.contains("Rtmp create stream error:NetStream already created"));
  // The query is cut from the name before the path is built from app and name.
  EXPECT_EQ(f.r->StreamName, "stream");
  EXPECT_EQ(f.r->StreamPath, "/live/stream");
  EXPECT_EQ(f.r->StreamQuery, (std::map<std::string, std::vector<std::string>>{{"a", {"1"}}}));
  EXPECT_TRUE(f.r->isOpen);
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].values, (Values{"_result", 2.0, nullptr, 1.0}));
  EXPECT_EQ(sent[1].body, hex("0000 00000001"));  // stream begin
  EXPECT_EQ(sent[2].sid, 1u);
  EXPECT_EQ(sent[2].values,
            (Values{"onStatus", 0.0, nullptr,
                    status("status", "NetStream.Play.Start", "Started playing stream.")}));

  ASSERT_FALSE(f.r->onDeleteStream(0, 1));
  sent = f.sent();
  // A player is told twice that the stream is over: by the stream EOF control message and by a
  // status. A publisher gets the status alone, as the next test shows.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, hex("0001 00000001"));  // stream EOF
  EXPECT_EQ(sent[1].values,
            (Values{"onStatus", 0.0, nullptr,
                    status("status", "NetStream.Play.Stop", "Stopped playing stream.")}));
  EXPECT_EQ(f.r->StreamID, 0u);
}

TEST(Serving, PublishPauseAndStop) {
  Fixture f;
  f.r->StreamApp = "live";
  // The flags are set before the name is checked, so a refused name leaves the session open and
  // marked as publisher. The second call, with a usable name, still goes through.
  EXPECT_EQ(f.r->onPublish("?a=1").text(), "streamName [?a=1] format error");
  EXPECT_TRUE(f.r->isOpen);
  EXPECT_TRUE(f.r->IsPublisher);
  EXPECT_TRUE(f.peer->Drain().empty());
  ASSERT_FALSE(f.r->onPublish("cam"));
  EXPECT_EQ(f.r->rtmpInvokeHandler(AVPacket()).text(), "not a amf command");
  f.peer->Write(command(1, {"pause", 0.0, nullptr, true, 10.0}) +
                command(1, {"pause", 0.0, nullptr, false}) +
                command(1, {"deleteStream", 0.0, nullptr, 1.0}));
  // Pause and resume reach the caller as errors with these texts, although the peer has been
  // answered normally. A caller must not take each error from handleMessage for the end of the
  // session.
  const char* errors[] = {"Pause", "Resume", ""};
  for (const char* e : errors) {
    auto [msg, err] = f.r->readOneMessage();
    EXPECT_EQ(f.r->handleMessage(msg).text(), e);
  }
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].values,
            (Values{"onStatus", 0.0, nullptr,
                    status("status", "NetStream.Publish.Start", "cam is now published.")}));
  EXPECT_EQ(sent[1].sid, 1u);
  EXPECT_EQ(sent[1].values, (Values{"onStatus", 0.0, nullptr,
                                    status("status", "NetStream.Pause.Notify", "Paused live")}));
  EXPECT_EQ(sent[2].values,
            (Values{"onStatus", 0.0, nullptr,
                    status("status", "NetStream.Unpause.Notify", "Unpaused live")}));
  EXPECT_EQ(sent[3].values,
            (Values{"onStatus", 0.0, nullptr,
                    status("status", "NetStream.Publish.Stop", "cam is now stopped.")}));
}

TEST(Serving, KeepAlivePingsNeverInterleaveWithOtherWrites) {
  Fixture f;
  // With writes split up, a ping sent without regard to the reading side could land in the middle
  // of another message, and parseSent would then meet bytes that do not decode.
  f.client->SetSplitWrites(true);
  ManualClock clock;
  // Clock and period must be in place before onConnect, which starts the timer with them.
  f.r->keepAliveClock = &clock;
  f.r->keepAlivePeriod = std::chrono::milliseconds(1);
  ASSERT_FALSE(f.r->onConnect(object({{"app", "live"}}), {}, 1));
  // The reading side answers pings while the timer sends its own.
  Bytes pings;
  for (int i = 0; i < 200; ++i) pings = pings + message(2, 4, 0, 0, hex("0006 00000042"));
  // The video message at the end gives ReadMessage something to return, which it does after all
  // 200 pings have been answered.
  f.peer->Write(pings + message(4, 9, 0, 1, {1}));
  constexpr int kTicks = 50;
  std::thread ticker([&] {
    for (int i = 0; i < kTicks; ++i) {
      // Time moves on just when the timer is waiting for it, so each step yields one ping and none
      // are merged. The wait after the loop makes sure the last tick has been taken up.
      ASSERT_TRUE(clock.AwaitWaiters(1));
      clock.Advance(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(clock.AwaitWaiters(1));
  });
  ASSERT_FALSE(f.r->ReadMessage().second);
  ticker.join();
  // The session points to clock, which is declared later and so destroyed earlier; the timer has
  // to be stopped before the test ends.
  f.r->pingTimer = Timer();  // stopped, and its last ping is written
  int requests = 0, responses = 0;
  for (const Sent& s : parseSent(f.peer->Drain())) {
    if (s.type != 4) continue;
    ASSERT_EQ(s.body.size(), 6u);
    // The second body byte holds the event type: 6 is a ping request from the timer, 7 an answer
    // to one of the peer's pings.
    if (s.body[1] == 6) ++requests;
    if (s.body[1] == 7) {
      ++responses;
      EXPECT_EQ(s.body, hex("0007 00000042"));
    }
  }
  EXPECT_EQ(responses, 200);
  EXPECT_EQ(requests, kTicks);
}

// ---------------------------------------------------------------------------------
// URL form

TEST(Url, SplitsLikeTheGreedyPattern) {
  // The name is what follows the last slash and the app is the part before it; the host takes all
  // that is left, so "host/a/b/stream" gives host "host/a" and app "b". A query stays with the
  // name. App and name must not be empty. The match may begin inside the text, in which case tcUrl
  // starts at the scheme.
  struct Case {
    const char* url;
    bool ok;
    UrlParts parts;
  } cases[] = {
      {"rtmp://host:1936/live/stream",
       true,
       {"rtmp://host:1936/live", "host:1936", "live", "stream"}},
      {"rtmp://host/a/b/stream", true, {"rtmp://host/a/b", "host/a", "b", "stream"}},
      {"rtmp://host/live/stream?a=1", true, {"rtmp://host/live", "host", "live", "stream?a=1"}},
      {"rtmp://host/live/", false, {}},
      {"rtmp://host/live", false, {}},
      // The scheme in any case; tcUrl keeps it as written.
      {"RTMP://host/live/stream", true, {"RTMP://host/live", "host", "live", "stream"}},
      {"Rtmp://Host/Live/S", true, {"Rtmp://Host/Live", "Host", "Live", "S"}},
      {"rtmps://host/live/stream", true, {"rtmps://host/live", "host", "live", "stream"}},
      {"RTMPS://host:443/live/s", true, {"RTMPS://host:443/live", "host:443", "live", "s"}},
      {"rtmpx://host/live/stream", false, {}},
      {"rtmp:/host/live/stream", false, {}},
      {"RTMP://h/a", false, {}},
      {"rtmp://h//s", false, {}},
      {"x rtmp://h/a/s", true, {"rtmp://h/a", "h", "a", "s"}},
  };
  for (const Case& c : cases) {
    UrlParts parts;
    EXPECT_EQ(splitRtmpUrl(c.url, parts), c.ok) << c.url;
    // What a failed split leaves in parts is not specified here.
    if (!c.ok) continue;
    EXPECT_EQ(parts.tcUrl, c.parts.tcUrl) << c.url;
    EXPECT_EQ(parts.host, c.parts.host) << c.url;
    EXPECT_EQ(parts.app, c.parts.app) << c.url;
    EXPECT_EQ(parts.name, c.parts.name) << c.url;
  }
}

}  // namespace
}  // namespace pacelens::rtmp
