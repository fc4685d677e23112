// Feeds arbitrary datagrams to a KCP engine between rounds of valid traffic from a
// well-behaved peer, and checks that the stream the engine delivers is still the
// peer's stream: a prefix of it, in order, never anything else.
//
// Input: a sequence of records [kind u8][len u8][len bytes]. kind selects what happens:
//   0..2  the bytes go to the engine as one datagram, with any PUSH of our conversation
//         made an unknown command (a forged PUSH in the window is indistinguishable from
//         data: KCP authenticates nothing)
//   3     the bytes go as they are; the delivered stream is no longer checked
//   4     as 0..2, with the first segment's conv set to ours
//   5     the clock moves on by len * 10 ms and both ends update
//   6     the peer writes len bytes of its stream
//   7     the engine under test writes len bytes
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "kcp/kcp.h"

using pacelens::kcp::Kcp;

namespace {

uint8_t streamByte(uint64_t i) { return uint8_t((i * 0x9E3779B97F4A7C15ull) >> 56); }

// Turns every PUSH of our conversation into an unknown command (host is little-endian).
void neutralise(std::vector<uint8_t>& d) {
  size_t pos = 0;
  while (d.size() - pos >= pacelens::kcp::kHeaderSize) {
    auto h = pacelens::kcp::DecodeHeader(std::span(d).subspan(pos));
    if (h.conv == 0x01020304 && h.cmd == pacelens::kcp::kCmdPush) d[pos + 4] = 80;
    if (h.len > d.size() - pos - pacelens::kcp::kHeaderSize) break;
    pos += pacelens::kcp::kHeaderSize + h.len;
  }
}

struct Wire {
  std::deque<std::vector<uint8_t>> toTarget, toPeer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint32_t kConv = 0x01020304;
  Wire wire;
  Kcp target(kConv,
             [&](std::span<const uint8_t> d) { wire.toPeer.emplace_back(d.begin(), d.end()); });
  Kcp peer(kConv,
           [&](std::span<const uint8_t> d) { wire.toTarget.emplace_back(d.begin(), d.end()); });
  bool stream = size > 0 && (data[0] & 1);
  for (Kcp* k : {&target, &peer}) {
    k->SetMtu(200);
    k->SetStreamMode(stream);
    k->SetNoDelay(0, 40, 2, true);
    k->SetWindowSize(16, 16);
  }
  uint32_t now = 0;
  bool tainted = false;
  uint64_t peerWritten = 0, delivered = 0;
  std::vector<uint8_t> buf(8192), scratch;

  auto exchange = [&] {
    // Bounded: each side's output per round is bounded by its windows.
    for (int round = 0; round < 4 && !(wire.toTarget.empty() && wire.toPeer.empty() && round > 0);
         round++) {
      while (!wire.toTarget.empty()) {
        target.Input(wire.toTarget.front(), now);
        wire.toTarget.pop_front();
      }
      while (!wire.toPeer.empty()) {
        peer.Input(wire.toPeer.front(), now);
        wire.toPeer.pop_front();
      }
      target.Flush(now);
      peer.Flush(now);
    }
    while (size_t n = target.Recv(buf)) {
      for (size_t i = 0; i < n; i++) {
        if (!tainted && buf[i] != streamByte(delivered + i)) __builtin_trap();
      }
      delivered += n;
    }
    if (!tainted && delivered > peerWritten) __builtin_trap();
    if (target.ReceiveHeld() > 2 * target.ReceiveWindow()) __builtin_trap();
    while (peer.Recv(buf) > 0) {
    }
  };

  size_t pos = size > 0 ? 1 : 0;
  while (pos + 2 <= size) {
    uint8_t kind = data[pos] & 7;
    size_t len = std::min<size_t>(data[pos + 1], size - pos - 2);
    const uint8_t* body = data + pos + 2;
    pos += 2 + len;
    switch (kind) {
      case 0:
      case 1:
      case 2:
      case 4:
        scratch.assign(body, body + len);
        if (kind == 4 && scratch.size() >= 4) std::memcpy(scratch.data(), &kConv, 4);
        neutralise(scratch);
        target.Input(scratch, now);
        break;
      case 3:
        tainted = true;
        target.Input(std::span(body, len), now);
        break;
      case 5:
        now += uint32_t(len) * 10;
        target.Update(now);
        peer.Update(now);
        break;
      case 6:
        if (peer.WaitSnd() < 64) {
          scratch.resize(len);
          for (size_t i = 0; i < len; i++) scratch[i] = streamByte(peerWritten + i);
          if (!peer.Send(scratch)) peerWritten += len;
        }
        break;
      case 7:
        if (target.WaitSnd() < 64) {
          scratch.assign(len, 0x5a);
          target.Send(scratch);
        }
        break;
    }
    exchange();
  }
  // Memory stays within the windows whatever came in.
  if (target.WaitSnd() > 64 + 255) __builtin_trap();
  return 0;
}
