#include "protocol/rtmp/handshake.h"

#include <openssl/rand.h>

#include <array>

namespace pacelens::rtmp {

//   C0: 03   C1: time(4) = 0, zero(4), random(1528)
//   S0: 1 byte, S1: 1536 bytes, S2: 1536 bytes, none of them examined
//   C2: S1 unchanged
Error HandshakeClient(ByteSource& in, ByteSink& out) {
  std::array<uint8_t, 1 + kHandshakeSize> c0c1{};
  c0c1[0] = 0x03;
  if (RAND_bytes(c0c1.data() + 9, static_cast<int>(kHandshakeSize - 8)) != 1) {
    return Error("secure random source failed");
  }
  if (Error err = out.Write(c0c1).err) return err;
  std::array<uint8_t, 1 + 2 * kHandshakeSize> s0s1s2;
  if (Error err = ReadFull(in, s0s1s2)) return err;
  return out.Write(std::span<const uint8_t>(s0s1s2).subspan(1, kHandshakeSize)).err;
}

}  // namespace pacelens::rtmp
