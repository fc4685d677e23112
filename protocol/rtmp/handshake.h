// The plain RTMP handshake, client side: C0+C1 out, S0+S1+S2 in, S1 echoed as C2.
// Nothing is signed or verified; the server's answer is taken as it comes.
#pragma once

#include "utils/io.h"

namespace pacelens::rtmp {

inline constexpr size_t kHandshakeSize = 1536;

// Runs the handshake over the connection's own reader and writer (not a buffered
// reader): when it returns, the next bytes on the connection are chunks.
Error HandshakeClient(ByteSource& in, ByteSink& out);

}  // namespace pacelens::rtmp
