/*
 * Turns a byte stream or messages into numbered segments over an unreliable datagram carrier, and
 * puts arriving segments back in order. Outgoing data waits in sndQueue_ without a number until
 * Flush moves it into sndBuf_, where it stays until acknowledged. Incoming data passes from Input
 * through a ring indexed by sequence number (rcvBuf_) into rcvQueue_, which Recv drains. Nothing
 * here reads a clock or a socket: the caller passes the time in, calls Update or Flush to get data
 * sent, and receives finished datagrams through output_.
 */
#include "kcp/kcp.h"

#include <algorithm>
#include <cstring>

#include "utils/bytes.h"
#include "utils/format.h"

namespace pacelens::kcp {
namespace {

// Times are in milliseconds. This caps the estimated timeout; the back-off of a single segment in
// Flush may go up to twice as far.
constexpr uint32_t kRtoMax = 60000;
constexpr uint32_t kRtoMinNormal = 100;
constexpr uint32_t kRtoMinNoDelay = 30;
constexpr uint32_t kProbeInit = 7000;
constexpr uint32_t kProbeLimit = 120000;
constexpr uint32_t kThreshMin = 2;
// Acknowledgements are batched until the next flush; past this many the receiver
// acknowledges at once, which both bounds the list and keeps a fast sender's window
// moving between update ticks.
constexpr size_t kAckBatch = 64;
constexpr size_t kPoolLimit = 256;

// Sequence numbers and timestamps wrap: compare them by signed distance.
inline int32_t diff(uint32_t later, uint32_t earlier) {
  // With later = 5 and earlier = 0xFFFFFFFB the result is 10, where a plain comparison would call
  // 5 the older. It holds while the two are less than 2^31 apart.
  return static_cast<int32_t>(later - earlier);
}

}  // namespace

// Reads bytes 0 to 23 without checking the size, so the caller must make sure a whole header is
// there, as the loop in Input does.
SegmentHeader DecodeHeader(std::span<const uint8_t> d) {
  SegmentHeader h;
  h.conv = le::Uint32(&d[0]);
  h.cmd = d[4];
  h.frg = d[5];
  h.wnd = le::Uint16(&d[6]);
  h.ts = le::Uint32(&d[8]);
  h.sn = le::Uint32(&d[12]);
  h.una = le::Uint32(&d[16]);
  h.len = le::Uint32(&d[20]);
  return h;
}

void EncodeHeader(const SegmentHeader& h, uint8_t* out) {
  le::PutUint32(out, h.conv);
  out[4] = h.cmd;
  out[5] = h.frg;
  le::PutUint16(out + 6, h.wnd);
  le::PutUint32(out + 8, h.ts);
  le::PutUint32(out + 12, h.sn);
  le::PutUint32(out + 16, h.una);
  le::PutUint32(out + 20, h.len);
}

const char* InputStatusText(InputStatus s) {
  switch (s) {
    case InputStatus::kOk:
      return "ok";
    case InputStatus::kTooShort:
      return "datagram shorter than a segment header";
    case InputStatus::kWrongConv:
      return "segment of another conversation";
    case InputStatus::kBadLength:
      return "segment length past the end of the datagram";
    case InputStatus::kUnknownCommand:
      return "unknown segment command";
    case InputStatus::kBadSequence:
      return "segment sequence outside the windows";
  }
  return "unknown";
}

Kcp::Kcp(uint32_t conv, Output output) : conv_(conv), output_(std::move(output)) {
  rcvBuf_.resize(rcvWnd_);
  rcvHave_.assign(rcvWnd_, false);
  out_.reserve(mtu_);
}

bool Kcp::SetMtu(uint32_t mtu) {
  if (mtu < 50 || mtu > 65535) return false;
  // Whatever is already packed goes out under the old limit before the new one applies.
  flushOut();
  mtu_ = mtu;
  mss_ = mtu - kHeaderSize;
  out_.reserve(mtu_);
  return true;
}

void Kcp::SetNoDelay(int noDelay, int interval, int resend, bool noCongestion) {
  noDelay_ = noDelay;
  rxMinRto_ = noDelay ? kRtoMinNoDelay : kRtoMinNormal;
  interval_ = uint32_t(std::clamp(interval, 10, 5000));
  // Zero turns fast resend off: both countFastAck and Flush test it before comparing skip counts.
  fastResend_ = resend > 0 ? uint32_t(resend) : 0;
  noCongestion_ = noCongestion;
}

void Kcp::SetWindowSize(uint32_t sndWnd, uint32_t rcvWnd) {
  if (sndWnd > 0) sndWnd_ = sndWnd;
  if (rcvWnd == 0 || rcvWnd == rcvWnd_) return;
  // Re-seat the out-of-order ring; what no longer fits is dropped and resent by the peer.
  std::vector<Segment> old = std::move(rcvBuf_);
  // The old flags are needed beside the old segments: a slot without its flag may hold a leftover
  // whose sn means nothing.
  std::vector<bool> had = std::move(rcvHave_);
  rcvWnd_ = rcvWnd;
  rcvBuf_.assign(rcvWnd_, Segment{});
  rcvHave_.assign(rcvWnd_, false);
  for (size_t i = 0; i < old.size(); i++) {
    if (!had[i]) continue;
    if (diff(old[i].sn, rcvNxt_ + rcvWnd_) < 0) {
      // A slot is sn modulo the window, so it changes with the window: sn 130 sits in slot 2 of
      // 128 but in slot 10 of 24.
      size_t slot = old[i].sn % rcvWnd_;
      rcvBuf_[slot] = std::move(old[i]);
      rcvHave_[slot] = true;
    }
  }
  // A larger window also lets rcvQueue_ hold more, so segments that were ready but had no room can
  // move now.
  moveReady();
  announceReopenedWindow();
}

// Leaves the congestion window out; Flush applies that one itself.
uint32_t Kcp::SendLimit() const { return std::min(sndWnd_, rmtWnd_); }

std::vector<uint8_t> Kcp::takeBuffer() {
  if (pool_.empty()) {
    std::vector<uint8_t> b;
    b.reserve(mss_);
    return b;
  }
  std::vector<uint8_t> b = std::move(pool_.back());
  pool_.pop_back();
  return b;
}

// Leaves buf empty either way. Buffers smaller than the current mss_, such as those from before a
// larger MTU, are freed instead of pooled.
void Kcp::recycle(std::vector<uint8_t>& buf) {
  if (pool_.size() < kPoolLimit && buf.capacity() >= mss_) {
    buf.clear();
    pool_.push_back(std::move(buf));
  } else {
    std::vector<uint8_t>().swap(buf);
  }
}

// Only queues; a later Flush numbers and sends the data. In message mode a message needing more
// than 255 segments is refused before any of it is queued, since frg is a single byte.
Error Kcp::Send(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  if (stream_ && !sndQueue_.empty()) {
    // Top up the last queued segment first, so small writes travel together.
    Segment& last = sndQueue_.back();
    // Only the unsent queue is topped up. A segment in sndBuf_ may already have left, and its
    // content must stay the same under its number.
    if (last.data.size() < mss_) {
      size_t n = std::min<size_t>(mss_ - last.data.size(), data.size());
      last.data.insert(last.data.end(), data.begin(), data.begin() + n);
      data = data.subspan(n);
    }
  }
  if (data.empty()) return {};
  size_t count = (data.size() + mss_ - 1) / mss_;
  if (!stream_ && count > 255) {
    return Errorf("kcp: message of %d bytes exceeds 255 segments", data.size());
  }
  for (size_t i = 0; i < count; i++) {
    size_t n = std::min<size_t>(mss_, data.size());
    Segment seg;
    seg.data = takeBuffer();
    seg.data.assign(data.begin(), data.begin() + n);
    // Fragments count down to 0, which marks the end of a message: 400 bytes at an mss_ of 176
    // make three segments with frg 2, 1 and 0.
    seg.frg = stream_ ? 0 : uint8_t(count - i - 1);
    sndQueue_.push_back(std::move(seg));
    data = data.subspan(n);
  }
  return {};
}

size_t Kcp::PeekSize() const {
  if (rcvQueue_.empty()) return 0;
  const Segment& first = rcvQueue_.front();
  if (stream_ || first.frg == 0) return first.data.size() - rcvQueueOffset_;
  // The first fragment tells how many follow, so a message with frg 2 in front stays unreadable
  // until three segments are queued.
  if (rcvQueue_.size() < size_t(first.frg) + 1) return 0;
  size_t n = 0;
  for (const Segment& s : rcvQueue_) {
    n += s.data.size();
    if (s.frg == 0) break;
  }
  return n;
}

size_t Kcp::ReceiveHeld() const {
  return rcvQueue_.size() + size_t(std::count(rcvHave_.begin(), rcvHave_.end(), true));
}

bool Kcp::Readable() const { return PeekSize() > 0; }

// Stream mode fills buf across segment borders and remembers its place in rcvQueueOffset_. Message
// mode takes one whole message or nothing: 0 means that it is incomplete or that buf is too small,
// and in both cases it stays queued.
size_t Kcp::Recv(std::span<uint8_t> buf) {
  size_t n = 0;
  if (stream_) {
    while (n < buf.size() && !rcvQueue_.empty()) {
      Segment& s = rcvQueue_.front();
      size_t take = std::min(buf.size() - n, s.data.size() - rcvQueueOffset_);
      std::memcpy(buf.data() + n, s.data.data() + rcvQueueOffset_, take);
      n += take;
      rcvQueueOffset_ += take;
      if (rcvQueueOffset_ == s.data.size()) {
        recycle(s.data);
        rcvQueue_.pop_front();
        rcvQueueOffset_ = 0;
      }
    }
  } else {
    size_t want = PeekSize();
    if (want == 0 || want > buf.size()) return 0;
    while (!rcvQueue_.empty()) {
      Segment& s = rcvQueue_.front();
      std::memcpy(buf.data() + n, s.data.data(), s.data.size());
      n += s.data.size();
      bool last = s.frg == 0;
      recycle(s.data);
      rcvQueue_.pop_front();
      if (last) break;
    }
  }
  // Taking segments out makes room for ones that were waiting in the ring; this must come before
  // the window is looked at, as they use up that room again.
  moveReady();
  announceReopenedWindow();
  return n;
}

void Kcp::announceReopenedWindow() {
  // The peer stops sending at a zero window and would otherwise wait for its own probe,
  // seven seconds away: tell it as soon as there is room. Room also appears when the
  // window grows, e.g. when an accepted session takes its settings after the first burst.
  if (zeroWindowSent_ && unusedWindow() > 0) {
    // These are only requests: the next Flush sends the window, and emit then updates
    // zeroWindowSent_.
    probeTell_ = true;
    flushWanted_ = true;
  }
}

// Moves the unbroken run starting at rcvNxt_ and stops at the first gap or when the queue is full.
// Advancing rcvNxt_ is also what raises the una reported to the peer.
void Kcp::moveReady() {
  while (rcvQueue_.size() < rcvWnd_) {
    size_t slot = rcvNxt_ % rcvWnd_;
    if (!rcvHave_[slot]) break;
    rcvHave_[slot] = false;
    rcvQueue_.push_back(std::move(rcvBuf_[slot]));
    rcvNxt_++;
  }
}

uint16_t Kcp::unusedWindow() const {
  if (rcvQueue_.size() >= rcvWnd_) return 0;
  // The header field has 16 bits, so a larger window is reported as 65535.
  return uint16_t(std::min<size_t>(rcvWnd_ - rcvQueue_.size(), 0xffff));
}

void Kcp::updateRtt(int32_t rtt) {
  // A forged echo can claim any age; keep the estimator within the RTO's range.
  rtt = std::min<int32_t>(rtt, int32_t(kRtoMax));
  // Zero stands for "no sample yet". A first RTT of 100 gives a variance of 50 and, with an
  // interval up to 200, a timeout of 300; a second of 180 gives 110 and 57, hence 338.
  if (rxSrtt_ == 0) {
    rxSrtt_ = rtt;
    rxRttVal_ = rtt / 2;
  } else {
    int32_t delta = rtt > rxSrtt_ ? rtt - rxSrtt_ : rxSrtt_ - rtt;
    rxRttVal_ = (3 * rxRttVal_ + delta) / 4;
    rxSrtt_ = (7 * rxSrtt_ + rtt) / 8;
    if (rxSrtt_ < 1) rxSrtt_ = 1;
  }
  uint32_t rto = uint32_t(rxSrtt_) + std::max<uint32_t>(interval_, 4 * uint32_t(rxRttVal_));
  rxRto_ = std::clamp(rto, rxMinRto_, kRtoMax);
}

void Kcp::ackUpTo(uint32_t una) {
  // una is the next number the peer expects, so it releases everything below it but not una
  // itself.
  while (!sndBuf_.empty() && diff(una, sndBuf_.front().sn) > 0) {
    recycle(sndBuf_.front().data);
    sndBuf_.pop_front();
  }
  sndUna_ = sndBuf_.empty() ? sndNxt_ : sndBuf_.front().sn;
}

void Kcp::ackOne(uint32_t sn) {
  if (diff(sn, sndUna_) < 0 || diff(sn, sndNxt_) >= 0) return;
  // Indexing works because sndBuf_ holds consecutive numbers starting at sndUna_. A segment
  // acknowledged in the middle therefore keeps its place, without its data: with sndUna_ at 10, an
  // ACK of 12 marks index 2, which leaves only after 10 and 11.
  Segment& s = sndBuf_[sn - sndUna_];
  if (!s.acked) {
    s.acked = true;
    recycle(s.data);
  }
  while (!sndBuf_.empty() && sndBuf_.front().acked) sndBuf_.pop_front();
  sndUna_ = sndBuf_.empty() ? sndNxt_ : sndBuf_.front().sn;
}

void Kcp::countFastAck(uint32_t maxSn, uint32_t ts) {
  if (diff(maxSn, sndUna_) < 0 || diff(maxSn, sndNxt_) >= 0) return;
  // Every segment sent before the newest acknowledged one, and skipped by it, counts
  // one skip; a segment resent after that acknowledgement's data left does not.
  for (Segment& s : sndBuf_) {
    if (diff(s.sn, maxSn) >= 0) break;
    if (!s.acked && diff(ts, s.ts) >= 0) {
      s.fastAck++;
      if (fastResend_ && s.fastAck >= fastResend_) flushWanted_ = true;
    }
  }
}

void Kcp::acceptPush(const SegmentHeader& h, std::span<const uint8_t> data) {
  // The caller has checked that sn lies within one window from rcvNxt_, so two different numbers
  // cannot share a slot and a taken slot means a duplicate.
  size_t slot = h.sn % rcvWnd_;
  if (rcvHave_[slot]) {
    stats_.duplicateSegments++;
    return;
  }
  Segment& s = rcvBuf_[slot];
  s.sn = h.sn;
  s.frg = h.frg;
  s.data = takeBuffer();
  s.data.assign(data.begin(), data.end());
  rcvHave_[slot] = true;
  moveReady();
}

// Segments are applied one by one, so those ahead of a bad one have already taken effect when an
// error is returned. The rest of the datagram is then skipped.
InputStatus Kcp::Input(std::span<const uint8_t> datagram, uint32_t now) {
  now_ = now;
  if (datagram.size() < kHeaderSize) {
    stats_.droppedDatagrams++;
    return InputStatus::kTooShort;
  }
  uint32_t prevUna = sndUna_;
  InputStatus status = InputStatus::kOk;
  bool gotAck = false;
  uint32_t maxAck = 0, maxAckTs = 0, latestTs = 0;

  while (datagram.size() >= kHeaderSize) {
    SegmentHeader h = DecodeHeader(datagram);
    std::span<const uint8_t> rest = datagram.subspan(kHeaderSize);
    if (h.conv != conv_) {
      status = InputStatus::kWrongConv;
      break;
    }
    if (h.len > rest.size()) {
      status = InputStatus::kBadLength;
      break;
    }
    if (h.cmd < kCmdPush || h.cmd > kCmdWins) {
      status = InputStatus::kUnknownCommand;
      break;
    }
    // The peer can only acknowledge what was sent: a una or an ACK beyond sndNxt_
    // would release data it never received.
    if (diff(h.una, sndNxt_) > 0 || (h.cmd == kCmdAck && diff(h.sn, sndNxt_) >= 0) ||
        (h.cmd == kCmdPush && !stream_ && h.frg >= rcvWnd_)) {
      status = InputStatus::kBadSequence;
      break;
    }
    rmtWnd_ = h.wnd;
    if (diff(h.una, sndUna_) > 0) ackUpTo(h.una);
    std::span<const uint8_t> body = rest.first(h.len);
    switch (h.cmd) {
      case kCmdAck:
        ackOne(h.sn);
        if (!gotAck || diff(h.sn, maxAck) > 0) {
          maxAck = h.sn;
          maxAckTs = h.ts;
        }
        latestTs = h.ts;
        gotAck = true;
        break;
      case kCmdPush:
        if (diff(h.sn, rcvNxt_ + rcvWnd_) < 0) {
          // Segments already received are acknowledged again, because the earlier ACK may have
          // been lost. One beyond the window gets no ACK, so the peer will resend it.
          acks_.push_back({h.sn, h.ts});
          if (diff(h.sn, rcvNxt_) >= 0) {
            acceptPush(h, body);
          } else {
            stats_.duplicateSegments++;
          }
        }
        break;
      case kCmdWask:
        probeTell_ = true;
        break;
      case kCmdWins:
        break;
    }
    stats_.segmentsIn++;
    datagram = rest.subspan(h.len);
  }

  if (gotAck) {
    // An echo from the future gives a negative age and is not used as a sample.
    int32_t rtt = diff(now, latestTs);
    if (rtt >= 0) updateRtt(rtt);
    countFastAck(maxAck, maxAckTs);
  }
  if (!noCongestion_ && diff(sndUna_, prevUna) > 0 && cwnd_ < rmtWnd_) {
    uint32_t mss = mss_;
    if (cwnd_ < ssthresh_) {
      cwnd_++;
      incr_ += mss;
    } else {
      // incr_ is the congestion window in bytes. Raising it to at least one mss avoids a division
      // by zero below. With mss 176 and incr_ 704 a step adds 44 + 11, and cwnd_ moves once incr_
      // reaches (cwnd_ + 1) * 176.
      if (incr_ < mss) incr_ = mss;
      incr_ += (mss * mss) / incr_ + mss / 16;
      if ((cwnd_ + 1) * mss <= incr_) cwnd_ = (incr_ + mss - 1) / mss;
    }
    if (cwnd_ > rmtWnd_) {
      cwnd_ = rmtWnd_;
      incr_ = rmtWnd_ * mss;
    }
  }
  if (diff(sndUna_, prevUna) > 0 && !sndQueue_.empty()) flushWanted_ = true;
  if (acks_.size() >= kAckBatch) {
    emitAcks();
    flushOut();
  }
  if (status != InputStatus::kOk) stats_.droppedDatagrams++;
  return status;
}

void Kcp::emit(const SegmentHeader& h, std::span<const uint8_t> data) {
  // Remembers whether the last window told to the peer was zero, which announceReopenedWindow
  // relies on.
  zeroWindowSent_ = h.wnd == 0;
  if (!out_.empty() && out_.size() + kHeaderSize + data.size() > mtu_) flushOut();
  size_t at = out_.size();
  out_.resize(at + kHeaderSize + data.size());
  EncodeHeader(h, out_.data() + at);
  if (!data.empty()) std::memcpy(out_.data() + at + kHeaderSize, data.data(), data.size());
}

void Kcp::flushOut() {
  if (out_.empty()) return;
  stats_.datagramsOut++;
  // The span points into out_, which is cleared and refilled afterwards, so the callback must use
  // or copy the bytes before it returns.
  output_(std::span<const uint8_t>(out_.data(), out_.size()));
  out_.clear();
}

void Kcp::emitAcks() {
  if (acks_.empty()) return;
  SegmentHeader h;
  h.conv = conv_;
  h.cmd = kCmdAck;
  h.wnd = unusedWindow();
  h.una = rcvNxt_;
  // Segments below rcvNxt_ are covered by una; the last one is still sent so the peer
  // gets a fresh timestamp echo for its RTT.
  for (size_t i = 0; i < acks_.size(); i++) {
    // With rcvNxt_ at 7 and ACKs pending for 5, 6 and 9, only 9 is sent; una tells the peer about
    // the other two.
    if (diff(acks_[i].sn, rcvNxt_) >= 0 || i + 1 == acks_.size()) {
      h.sn = acks_[i].sn;
      h.ts = acks_[i].ts;
      emit(h, {});
    }
  }
  acks_.clear();
}

// Sends ACKs first, then window probes, then data, all packed into shared datagrams, and adjusts
// the congestion window last from what had to be resent.
void Kcp::Flush(uint32_t now) {
  now_ = now;
  flushWanted_ = false;
  SegmentHeader h;
  h.conv = conv_;
  h.wnd = unusedWindow();
  h.una = rcvNxt_;

  emitAcks();

  // A zero window stops sending; ask for the window now and then, backing off.
  if (rmtWnd_ == 0) {
    if (probeWait_ == 0) {
      // The first pass only starts the timer. Later waits grow by half, 7000, 10500, 15750, up to
      // kProbeLimit, and an open window resets them.
      probeWait_ = kProbeInit;
      tsProbe_ = now + probeWait_;
    } else if (diff(now, tsProbe_) >= 0) {
      probeWait_ = std::max(probeWait_, kProbeInit);
      probeWait_ = std::min(probeWait_ + probeWait_ / 2, kProbeLimit);
      tsProbe_ = now + probeWait_;
      probeAsk_ = true;
    }
  } else {
    probeWait_ = 0;
    tsProbe_ = 0;
  }
  if (probeAsk_) {
    h.cmd = kCmdWask;
    emit(h, {});
  }
  if (probeTell_) {
    h.cmd = kCmdWins;
    emit(h, {});
  }
  probeAsk_ = probeTell_ = false;

  uint32_t cwnd = std::min(sndWnd_, rmtWnd_);
  if (!noCongestion_) cwnd = std::min(cwnd_, cwnd);
  while (!sndQueue_.empty() && diff(sndNxt_, sndUna_ + cwnd) < 0) {
    Segment seg = std::move(sndQueue_.front());
    sndQueue_.pop_front();
    // Numbers are given on entry to the window, which keeps sndBuf_ consecutive. With sndUna_ at
    // 10 and a window of 4, segments 10 to 13 may enter.
    seg.sn = sndNxt_++;
    sndBuf_.push_back(std::move(seg));
  }

  bool lost = false, changed = false;
  h.cmd = kCmdPush;
  for (Segment& s : sndBuf_) {
    // Its data has already been recycled; it only holds its place.
    if (s.acked) continue;
    bool send = false;
    if (s.xmit == 0) {
      send = true;
      s.rto = rxRto_;
      s.resendTs = now + s.rto;
    } else if (fastResend_ && s.fastAck >= fastResend_) {
      send = true;
      s.fastAck = 0;
      s.rto = rxRto_;
      s.resendTs = now + s.rto;
      changed = true;
      stats_.fastRetransmits++;
    } else if (diff(now, s.resendTs) >= 0) {
      send = true;
      // Linear back-off, as kcp-go does: recovers far sooner than doubling under loss.
      s.rto = std::min(s.rto + (noDelay_ ? rxRto_ / 2 : rxRto_), 2 * kRtoMax);
      // Skips counted before this resend must not trigger a fast one right after it.
      s.fastAck = 0;
      s.resendTs = now + s.rto;
      lost = true;
    }
    if (!send) continue;
    if (s.xmit > 0) stats_.segmentsRetransmitted++;
    s.xmit++;
    s.ts = now;
    h.frg = s.frg;
    h.ts = now;
    h.sn = s.sn;
    h.len = uint32_t(s.data.size());
    emit(h, s.data);
    stats_.segmentsSent++;
    // Only raises the flag; the segment still goes out.
    if (s.xmit >= deadLink_) dead_ = true;
  }
  flushOut();

  if (!noCongestion_) {
    if (changed) {
      // Skipped segments show that later ones still arrive, so the window is about halved: 20 in
      // flight with fastResend_ 2 gives ssthresh_ 10 and cwnd_ 12.
      uint32_t inflight = sndNxt_ - sndUna_;
      ssthresh_ = std::max(inflight / 2, kThreshMin);
      cwnd_ = ssthresh_ + fastResend_;
      incr_ = cwnd_ * mss_;
    }
    // A timeout outweighs a fast resend in the same round: being handled second, it overwrites
    // those values and restarts from one segment.
    if (lost) {
      ssthresh_ = std::max(cwnd / 2, kThreshMin);
      cwnd_ = 1;
      incr_ = mss_;
    }
    // At zero nothing could be sent, so no acknowledgement would ever come to open the window.
    if (cwnd_ < 1) {
      cwnd_ = 1;
      incr_ = mss_;
    }
  }
}

void Kcp::Update(uint32_t now) {
  if (!updated_) {
    updated_ = true;
    tsFlush_ = now;
  }
  int32_t slap = diff(now, tsFlush_);
  // A clock that jumped ten seconds or more either way restarts the schedule at now.
  if (slap >= 10000 || slap < -10000) {
    tsFlush_ = now;
    slap = 0;
  }
  if (slap >= 0) {
    tsFlush_ += interval_;
    // With an interval of 40 and a flush due at 1000, a call at 1010 sets the next to 1040,
    // keeping the rhythm; a call at 1100 sets it to 1140 instead of catching up on missed rounds.
    if (diff(now, tsFlush_) >= 0) tsFlush_ = now + interval_;
    Flush(now);
  }
}

// Returns the time at which Update will next flush, not a delay. It ignores flushWanted_ and the
// resend times of single segments.
uint32_t Kcp::Check(uint32_t now) const {
  if (!updated_) return now;
  int32_t slap = diff(now, tsFlush_);
  if (slap >= 10000 || slap < -10000 || slap >= 0) return now;
  return tsFlush_;
}

}  // namespace pacelens::kcp
