/*
 * Exercises the kcp engine entirely in memory: wire format, windows, acknowledgements, resends and
 * the handling of bad input, with the time passed in by the tests as plain millisecond numbers. A
 * Probe catches the datagrams an engine puts out and splits them back into segments; in the other
 * direction, header and segment build what a peer would send, to be given to Input. Queued data
 * and replies are looked at after a Flush at a chosen time. VirtualLink joins two engines for
 * whole transfers over a seeded, hence repeatable, bad link.
 */
#include "kcp/kcp.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

namespace pacelens::kcp {
namespace {

using Bytes = std::vector<uint8_t>;

// Each byte depends only on its position: the top byte of the position times a 64-bit constant.
// Chunks made with a running from therefore join into one longer pattern; pattern(10, 5) equals
// bytes 5 to 14 of pattern(15).
Bytes pattern(size_t n, size_t from = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(((from + i) * 0x9E3779B97F4A7C15ull) >> 56);
  return b;
}

struct Seg {
  SegmentHeader h;
  Bytes data;
};

// Steps over 24 header bytes plus len for each segment. The closing check fails the test if bytes
// too few for another header are left over.
std::vector<Seg> parse(const Bytes& d) {
  std::vector<Seg> out;
  size_t pos = 0;
  while (d.size() - pos >= kHeaderSize) {
    Seg s;
    s.h = DecodeHeader(std::span(d).subspan(pos));
    pos += kHeaderSize;
    s.data.assign(d.begin() + pos, d.begin() + pos + s.h.len);
    pos += s.h.len;
    out.push_back(s);
  }
  EXPECT_EQ(pos, d.size());
  return out;
}

// Sets len from data whatever h holds, so a test that wants a wrong length has to patch the
// encoded bytes afterwards.
Bytes segment(SegmentHeader h, const Bytes& data = {}) {
  h.len = uint32_t(data.size());
  Bytes d(kHeaderSize);
  EncodeHeader(h, d.data());
  d.insert(d.end(), data.begin(), data.end());
  return d;
}

// An engine whose datagrams are captured for inspection.
struct Probe {
  // Declared before kcp, so it exists before the engine that writes to it and outlives it.
  std::vector<Bytes> sent;
  Kcp kcp;
  // The callback holds this, so a Probe must stay where it was built. Datagrams are copied because
  // a span owns nothing.
  explicit Probe(uint32_t conv = 7)
      : kcp(conv, [this](std::span<const uint8_t> d) { sent.emplace_back(d.begin(), d.end()); }) {}
  // Empties sent, so a call yields only the segments put out since the one before.
  std::vector<Seg> take() {
    std::vector<Seg> all;
    for (auto& d : sent) {
      auto s = parse(d);
      all.insert(all.end(), s.begin(), s.end());
    }
    sent.clear();
    return all;
  }
  // Goes through take, so acks and window segments are discarded too; a test that needs them must
  // call take itself.
  std::vector<Seg> pushes() {
    std::vector<Seg> p;
    for (auto& s : take()) {
      if (s.h.cmd == kCmdPush) p.push_back(s);
    }
    return p;
  }
};

// The defaults suit a Probe: conv 7 matches its own, and una 0 acknowledges nothing. In an ack, sn
// names the segment received and ts echoes its sending time.
SegmentHeader header(uint8_t cmd, uint32_t sn, uint32_t una = 0, uint16_t wnd = 32, uint32_t ts = 0,
                     uint32_t conv = 7) {
  SegmentHeader h;
  h.conv = conv;
  h.cmd = cmd;
  h.wnd = wnd;
  h.ts = ts;
  h.sn = sn;
  h.una = una;
  return h;
}

// The field values are chosen so that the encoded bytes count from 1 to 24, except byte 4, the
// command, which is 81. A swapped field or byte order is then plain to see.
TEST(KcpHeader, LittleEndianLayout) {
  SegmentHeader h{0x04030201, kCmdPush, 5, 0x0807, 0x0c0b0a09, 0x100f0e0d, 0x14131211, 0x18171615};
  Bytes d(kHeaderSize);
  EncodeHeader(h, d.data());
  EXPECT_EQ(d, (Bytes{1,  2,  3,  4,  81, 5,  7,  8,  9,  10, 11, 12,
                      13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}));
  SegmentHeader back = DecodeHeader(d);
  EXPECT_EQ(back.conv, h.conv);
  EXPECT_EQ(back.wnd, h.wnd);
  EXPECT_EQ(back.len, h.len);
  EXPECT_EQ(back.una, h.una);
}

// Four writes make 3 * 100 + 2700 = 3000 bytes. An MTU of 1350 less the 24 byte header leaves 1326
// per segment, hence 1326, 1326 and 348.
TEST(KcpEngine, StreamModeCoalescesWritesIntoFullSegments) {
  Probe p;
  p.kcp.SetMtu(1350);
  p.kcp.SetStreamMode(true);
  p.kcp.SetNoDelay(0, 40, 2, true);
  p.kcp.SetWindowSize(1024, 1024);
  for (int i = 0; i < 3; i++) ASSERT_FALSE(p.kcp.Send(pattern(100, size_t(i) * 100)));
  ASSERT_FALSE(p.kcp.Send(pattern(2700, 300)));
  p.kcp.Flush(0);
  auto segs = p.pushes();
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].data.size(), 1326u);
  EXPECT_EQ(segs[1].data.size(), 1326u);
  EXPECT_EQ(segs[2].data.size(), 3000u - 2 * 1326);
  Bytes joined;
  for (auto& s : segs) {
    EXPECT_EQ(s.h.frg, 0);
    joined.insert(joined.end(), s.data.begin(), s.data.end());
  }
  EXPECT_EQ(joined, pattern(3000));
  // Several segments share a datagram up to the MTU.
  for (auto& d : p.sent) EXPECT_LE(d.size(), 1350u);
}

// frg counts the pieces still to follow: the 3000 byte message travels as 2, 1, 0, and the 10 byte
// one stays apart with its own 0.
TEST(KcpEngine, MessageModeKeepsBoundaries) {
  Probe a, b;
  b.kcp.SetWindowSize(32, 64);
  a.kcp.SetNoDelay(0, 40, 2, true);
  a.kcp.Send(pattern(3000));
  a.kcp.Send(pattern(10, 5));
  a.kcp.Flush(0);
  auto segs = a.take();
  ASSERT_EQ(segs.size(), 4u);
  EXPECT_EQ(segs[0].h.frg, 2);
  EXPECT_EQ(segs[2].h.frg, 0);
  EXPECT_EQ(segs[3].h.frg, 0);
  // Deliver the first message's pieces; nothing is readable until the last arrives.
  Bytes buf(4000);
  for (size_t i = 0; i < 4; i++) {
    b.kcp.Input(segment(segs[i].h, segs[i].data), 0);
    if (i < 2) {
      EXPECT_EQ(b.kcp.PeekSize(), 0u);
    }
  }
  // The size is that of the next message alone, although the 10 byte one has arrived as well.
  EXPECT_EQ(b.kcp.PeekSize(), 3000u);
  EXPECT_EQ(b.kcp.Recv(std::span(buf).first(100)), 0u) << "too small a buffer takes nothing";
  ASSERT_EQ(b.kcp.Recv(buf), 3000u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 3000), pattern(3000));
  ASSERT_EQ(b.kcp.Recv(buf), 10u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 10), pattern(10, 5));
  // A message that needs 256 full segments is refused by Send with an error.
  Probe big;
  EXPECT_TRUE(big.kcp.Send(pattern(256 * big.kcp.Mss())));
}

TEST(KcpEngine, RetransmitsOnTimeoutWithLinearBackoff) {
  Probe p;
  p.kcp.SetNoDelay(0, 40, 2, true);
  p.kcp.Send(pattern(10));
  p.kcp.Flush(1000);
  ASSERT_EQ(p.pushes().size(), 1u);
  std::vector<uint32_t> resent;
  // Flushing every millisecond shows the exact resend times. The waits are 200, 400 and 600 ms,
  // giving 1200, 1600 and 2200; the next, 800 ms, would end at 3000, after the loop.
  for (uint32_t t = 1001; t <= 2300; t++) {
    p.kcp.Flush(t);
    for (auto& s : p.pushes()) {
      resent.push_back(t);
      EXPECT_EQ(s.h.ts, t) << "ts is the sending time";
    }
  }
  // RTO 200 ms before any RTT sample, then +200 ms per timeout.
  EXPECT_EQ(resent, (std::vector<uint32_t>{1200, 1600, 2200}));
}

TEST(KcpEngine, RtoFollowsTheEchoedTimestamp) {
  Probe p;
  p.kcp.SetNoDelay(0, 40, 2, true);
  p.kcp.Send(pattern(10));
  p.kcp.Flush(1000);
  auto push = p.pushes().at(0);
  // The peer echoes ts; 50 ms later: srtt 50, rttvar 25, RTO = 50 + max(40, 100).
  EXPECT_EQ(p.kcp.Input(segment(header(kCmdAck, 0, 1, 1024, push.h.ts)), 1050), InputStatus::kOk);
  EXPECT_EQ(p.kcp.SmoothedRtt(), 50u);
  EXPECT_EQ(p.kcp.Rto(), 150u);
  EXPECT_EQ(p.kcp.WaitSnd(), 0u);
  // An echo from the future is not a sample.
  p.kcp.Input(segment(header(kCmdAck, 0, 1, 1024, 99999)), 1100);
  EXPECT_EQ(p.kcp.Rto(), 150u);
}

// Acks for sn 1 and 2 with una 0 tell the sender that sn 0 is missing. The resend comes at 20 ms,
// long before the 200 ms timeout, so it can only be the fast one.
TEST(KcpEngine, FastResendAfterTwoSkippedAcks) {
  Probe p;
  p.kcp.SetNoDelay(0, 40, 2, true);
  for (int i = 0; i < 3; i++) {
    p.kcp.Send(pattern(10));
    p.kcp.Flush(0);
  }
  ASSERT_EQ(p.pushes().size(), 3u);
  p.kcp.Input(segment(header(kCmdAck, 1, 0, 1024, 0)), 10);
  p.kcp.Flush(10);
  EXPECT_TRUE(p.pushes().empty()) << "one skip is not enough";
  p.kcp.Input(segment(header(kCmdAck, 2, 0, 1024, 0)), 20);
  EXPECT_TRUE(p.kcp.FlushWanted());
  p.kcp.Flush(20);
  auto again = p.pushes();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].h.sn, 0u);
  EXPECT_EQ(p.kcp.stats().fastRetransmits, 1u);
  // Acks of data sent before the resend do not count against it again.
  p.kcp.Input(segment(header(kCmdAck, 2, 0, 1024, 0)), 30);
  p.kcp.Input(segment(header(kCmdAck, 2, 0, 1024, 0)), 31);
  p.kcp.Flush(32);
  EXPECT_TRUE(p.pushes().empty());
}

TEST(KcpEngine, ProbesAZeroWindowAndResumesOnAnnouncement) {
  Probe p;
  p.kcp.SetNoDelay(0, 40, 2, true);
  p.kcp.Input(segment(header(kCmdWins, 0, 0, 0)), 0);
  EXPECT_EQ(p.kcp.RemoteWindow(), 0u);
  p.kcp.Send(pattern(10));
  std::vector<uint32_t> asks;
  // The second wait is 7000 * 1.5 = 10500 ms, so that probe goes out at 17500. A third, 15750 ms
  // later, would fall outside the loop.
  for (uint32_t t = 0; t <= 20000; t += 10) {
    p.kcp.Flush(t);
    for (auto& s : p.take()) {
      EXPECT_NE(s.h.cmd, kCmdPush) << "nothing is sent into a zero window";
      if (s.h.cmd == kCmdWask) asks.push_back(t);
    }
  }
  // First probe after 7 s, then the wait grows by half.
  EXPECT_EQ(asks, (std::vector<uint32_t>{7000, 17500}));
  p.kcp.Input(segment(header(kCmdWins, 0, 0, 64)), 20010);
  p.kcp.Flush(20010);
  EXPECT_EQ(p.pushes().size(), 1u);
}

TEST(KcpEngine, AnswersWindowAskAndReopensAFullReceiveWindow) {
  Probe p;
  p.kcp.SetStreamMode(true);
  p.kcp.SetWindowSize(32, 4);
  // Four segments fill the receive window of 4. They are still acknowledged, so una reaches 4
  // while wnd is 0.
  for (uint32_t sn = 0; sn < 4; sn++) p.kcp.Input(segment(header(kCmdPush, sn), pattern(5)), 0);
  p.kcp.Input(segment(header(kCmdWask, 0)), 0);
  p.kcp.Flush(0);
  auto segs = p.take();
  ASSERT_FALSE(segs.empty());
  bool told = false;
  for (auto& s : segs) {
    EXPECT_EQ(s.h.wnd, 0) << "a full receive queue advertises no room";
    EXPECT_EQ(s.h.una, 4u);
    told = told || s.h.cmd == kCmdWins;
  }
  EXPECT_TRUE(told);
  Bytes buf(20);
  // In stream mode one Recv joins the bytes of several segments: 4 * 5 = 20.
  EXPECT_EQ(p.kcp.Recv(buf), 20u);
  EXPECT_TRUE(p.kcp.FlushWanted()) << "the reopened window is news for the peer";
  p.kcp.Flush(10);
  segs = p.take();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].h.cmd, kCmdWins);
  EXPECT_EQ(segs[0].h.wnd, 4);
}

TEST(KcpEngine, AnnouncesRoomWhenTheWindowGrowsAfterAdvertisingNone) {
  // An accepted session fills its default window before its settings are applied; the
  // larger window must reach the peer without waiting for the reader or a probe.
  Probe p;
  p.kcp.SetStreamMode(true);
  for (uint32_t sn = 0; sn < 32; sn++) p.kcp.Input(segment(header(kCmdPush, sn), pattern(5)), 0);
  p.kcp.Flush(0);
  auto acks = p.take();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().h.wnd, 0);
  p.kcp.SetWindowSize(1024, 1024);
  EXPECT_TRUE(p.kcp.FlushWanted());
  p.kcp.Flush(1);
  auto segs = p.take();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].h.cmd, kCmdWins);
  // The 32 segments are still unread and take up room, which leaves 992.
  EXPECT_EQ(segs[0].h.wnd, 1024 - 32);
}

TEST(KcpEngine, LinkIsDeadAfterTwentyTransmissions) {
  Probe p;
  p.kcp.Send(pattern(1));
  uint32_t t = 0;
  // Each Flush sends the segment once, because 200000 ms outlasts the retransmission wait.
  // Nineteen transmissions leave the link alive; the one after the loop is the twentieth.
  for (int i = 0; i < 19; i++) {
    p.kcp.Flush(t);
    t += 200000;
  }
  EXPECT_FALSE(p.kcp.Dead());
  p.kcp.Flush(t);
  EXPECT_TRUE(p.kcp.Dead());
}

// Input has to check a segment before it applies anything from it. Each case starts with two
// segments sent, sn 0 and 1, so an una of 5 or an ack of sn 2 refers to data that never left.
TEST(KcpEngine, BadDatagramsLeaveNoTrace) {
  struct Case {
    const char* name;
    Bytes datagram;
    InputStatus status;
  };
  Bytes longLen = segment(header(kCmdPush, 0), pattern(10));
  // Byte 20 is the low byte of len, and byte 4 below is the command.
  longLen[20] = 11;  // len one past the end
  Bytes badCmd = segment(header(kCmdPush, 0), pattern(3));
  badCmd[4] = 80;
  SegmentHeader frg = header(kCmdPush, 0);
  // Announces 200 more pieces, which a receive window of 32 could not hold, so the message could
  // never be completed.
  frg.frg = 200;
  const Case cases[] = {
      {"short", Bytes(23, 0), InputStatus::kTooShort},
      {"wrong conv", segment(header(kCmdPush, 0, 0, 32, 0, 8), pattern(3)),
       InputStatus::kWrongConv},
      {"len past end", longLen, InputStatus::kBadLength},
      {"unknown cmd", badCmd, InputStatus::kUnknownCommand},
      {"una ahead of what was sent", segment(header(kCmdPush, 0, 5), pattern(3)),
       InputStatus::kBadSequence},
      {"ack of an unsent sn", segment(header(kCmdAck, 2, 0)), InputStatus::kBadSequence},
      {"fragment count beyond the window", segment(frg, pattern(3)), InputStatus::kBadSequence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p;
    p.kcp.SetWindowSize(32, 32);
    p.kcp.Send(pattern(20));
    p.kcp.Send(pattern(20));
    p.kcp.Flush(0);
    p.take();
    EXPECT_EQ(p.kcp.Input(c.datagram, 5), c.status) << InputStatusText(c.status);
    EXPECT_EQ(p.kcp.WaitSnd(), 2u);
    EXPECT_EQ(p.kcp.RemoteWindow(), 32u);
    EXPECT_FALSE(p.kcp.Readable());
    // At 10 ms no timeout is due, so any segment here would be an unwanted acknowledgement or
    // resend.
    p.kcp.Flush(10);
    EXPECT_TRUE(p.take().empty()) << "nothing to acknowledge or resend";
    EXPECT_EQ(p.kcp.stats().droppedDatagrams, 1u);
  }
}

// The third segment is valid and next in order; una 1 instead of 2 shows that it was not read.
TEST(KcpEngine, ParsingStopsAtTheFirstBadSegment) {
  Probe p;
  Bytes d = segment(header(kCmdPush, 0), pattern(4));
  Bytes other = segment(header(kCmdPush, 1, 0, 32, 0, 9), pattern(4));
  Bytes third = segment(header(kCmdPush, 1), pattern(4));
  d.insert(d.end(), other.begin(), other.end());
  d.insert(d.end(), third.begin(), third.end());
  EXPECT_EQ(p.kcp.Input(d, 0), InputStatus::kWrongConv);
  EXPECT_EQ(p.kcp.PeekSize(), 4u) << "the segment before the bad one counts";
  p.kcp.Flush(1);
  auto acks = p.take();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].h.una, 1u);
}

TEST(KcpEngine, ReceiveMemoryStaysWithinTheWindow) {
  Probe p;
  p.kcp.SetStreamMode(true);
  // With sn 0 missing, a window of 16 admits sn 1 to 15. The second round counts those 15 as
  // duplicates; sn 16 and above are dropped in both rounds without being counted.
  p.kcp.SetWindowSize(32, 16);
  // Everything but sn 0, twice, plus sequence numbers far beyond the window.
  for (int round = 0; round < 2; round++) {
    for (uint32_t sn = 1; sn < 1000; sn++) {
      p.kcp.Input(segment(header(kCmdPush, sn), pattern(100)), 0);
    }
  }
  EXPECT_FALSE(p.kcp.Readable());
  EXPECT_EQ(p.kcp.stats().duplicateSegments, 15u);
  p.kcp.Flush(0);
  for (auto& s : p.take()) {
    EXPECT_EQ(s.h.cmd, kCmdAck);
    EXPECT_LT(s.h.sn, 16u) << "pushes beyond the window are not acknowledged";
  }
  // Filling the gap releases the whole window at once: 16 * 100 = 1600 bytes.
  p.kcp.Input(segment(header(kCmdPush, 0), pattern(100)), 1);
  Bytes buf(100000);
  EXPECT_EQ(p.kcp.Recv(buf), 1600u);
}

// Two engines on a virtual link with loss, duplication, reordering and delay.
struct VirtualLink {
  // at is the delivery time on the link's own clock, and to is the index of the receiving end.
  struct InFlight {
    uint32_t at;
    int to;
    Bytes d;
  };
  std::mt19937 rng;
  double loss;
  std::vector<InFlight> flight;
  uint32_t now = 0;
  std::unique_ptr<Kcp> ends[2];

  // What end i puts out goes to end 1 - i. The callbacks hold this, so the link must not be moved.
  VirtualLink(double loss, uint32_t seed, bool stream) : rng(seed), loss(loss) {
    for (int i = 0; i < 2; i++) {
      ends[i] = std::make_unique<Kcp>(0x11223344,
                                      [this, i](std::span<const uint8_t> d) { send(1 - i, d); });
      ends[i]->SetMtu(1350);
      ends[i]->SetStreamMode(stream);
      ends[i]->SetNoDelay(0, 40, 2, true);
      ends[i]->SetWindowSize(1024, 1024);
    }
  }
  void send(int to, std::span<const uint8_t> d) {
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng) < loss) return;
    int copies = u(rng) < 0.05 ? 2 : 1;
    for (int c = 0; c < copies; c++) {
      // The delay is drawn for each copy, from 5 to 24 ms, so a later datagram can overtake an
      // earlier one.
      flight.push_back({now + 5 + uint32_t(rng() % 20), to, Bytes(d.begin(), d.end())});
    }
  }
  // Advances the clock by 1 ms, delivers what is due, then lets both engines answer.
  void step() {
    now++;
    // Due datagrams leave flight before they are delivered, because whatever an engine puts out is
    // appended to flight by send.
    std::vector<InFlight> due;
    for (size_t i = 0; i < flight.size();) {
      if (flight[i].at <= now) {
        due.push_back(std::move(flight[i]));
        // The last entry fills the gap, so i stays put and that entry is examined next.
        flight[i] = std::move(flight.back());
        flight.pop_back();
      } else {
        i++;
      }
    }
    for (auto& f : due) ends[f.to]->Input(f.d, now);
    for (auto& e : ends) {
      // Sends urgent news at once instead of leaving it to the regular Update.
      if (e->FlushWanted()) e->Flush(now);
      e->Update(now);
    }
  }
};

TEST(KcpEngine, TransfersIntactOverALossyVirtualLink) {
  struct Case {
    double loss;
    bool stream;
  };
  for (Case c : {Case{0, true}, Case{0.1, true}, Case{0.3, true}, Case{0.1, false}}) {
    SCOPED_TRACE(testing::Message() << "loss " << c.loss << " stream " << c.stream);
    VirtualLink link(c.loss, 42, c.stream);
    const size_t total = 600000;
    Bytes data = pattern(total);
    Bytes got;
    size_t written = 0;
    // Larger than the 5000 byte messages, since Recv takes nothing into a buffer that is too
    // small.
    Bytes buf(70000);
    // The limit of 120 virtual seconds turns a stalled transfer into a failed size check instead
    // of an endless loop.
    while (got.size() < total && link.now < 120000) {
      Kcp& tx = *link.ends[0];
      // Writes only while the send queue is below its limit, so the data is fed in as
      // acknowledgements make room.
      if (written < total && tx.WaitSnd() < tx.SendLimit()) {
        size_t n = std::min<size_t>(total - written, 5000);
        ASSERT_FALSE(tx.Send(std::span(data).subspan(written, n)));
        written += n;
      }
      link.step();
      while (size_t n = link.ends[1]->Recv(buf))
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    ASSERT_EQ(got.size(), total);
    EXPECT_TRUE(got == data);
    EXPECT_FALSE(link.ends[0]->Dead());
  }
}

}  // namespace
}  // namespace pacelens::kcp
