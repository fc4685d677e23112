// WebSocket framing (RFC 6455), client side, with no I/O: frames built into a buffer,
// and a reader that takes bytes as they arrive and gives whole messages, pings and the
// peer's close. The client in ws_client.cpp moves the bytes between these and a Conn.
//
//   0               1               2               3
//   0 1 2 3 4 5 6 7 0 1 2 3 4 5 6 7 0 1 2 3 4 5 6 7 0 1 2 3 4 5 6 7
//  +-+-+-+-+-------+-+-------------+-------------------------------+
//  |F|R|R|R| opcode|M| length (7)  |   length 126: 16 bits,        |
//  |I|S|S|S|  (4)  |A|             |   127: 64 bits                |
//  |N|V|V|V|       |S|             |                               |
//  +-+-+-+-+-------+-+-------------+ - - - - - - - - - - - - - - - +
//  |  masking key (4 bytes, client frames only)  |  payload ...    |
//  +---------------------------------------------+-----------------+
#pragma once

#include <array>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pacelens::net::ws {

enum class Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

using MaskKey = std::array<uint8_t, 4>;

// Appends one whole (FIN) client frame: masked with key, as a client must.
void AppendClientFrame(Opcode op, std::span<const uint8_t> payload, const MaskKey& key,
                       std::vector<uint8_t>& out);

// The payload of a close frame: the code (none when 0) and the reason.
std::vector<uint8_t> ClosePayload(uint16_t code, const std::string& reason = {});

// True when bytes are valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUtf8(std::span<const uint8_t> bytes);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string AcceptKey(const std::string& key);

// Reads the frames of a server: feed it what arrived, take its events.
class FrameReader {
 public:
  enum class Event {
    kNeedMore,  // every byte fed was used; feed more
    kMessage,   // a whole data message: message()
    kPing,      // answer with a pong carrying control()
    kClose,     // the peer's close: closeCode() (1005 when none), closeReason()
    kError,     // a protocol violation or a message over the limit: error()
  };

  explicit FrameReader(size_t maxMessageSize) : maxMessageSize_(maxMessageSize) {}

  // Takes bytes from in (used says how many) until an event. After kMessage, the message
  // stays valid until the next call. After kClose or kError, nothing more is read.
  Event Next(std::span<const uint8_t> in, size_t& used);

  std::span<const uint8_t> message() const { return message_; }
  std::span<const uint8_t> control() const { return control_; }
  int closeCode() const { return closeCode_; }
  const std::string& closeReason() const { return closeReason_; }
  // A Beast websocket error (its message is the text shown), or message_too_big.
  boost::system::error_code error() const { return error_; }

 private:
  Event fail(boost::system::error_code ec);
  // Checks a whole header; sets up the payload's reading.
  Event startFrame();
  Event endFrame();

  size_t maxMessageSize_;
  std::array<uint8_t, 14> header_{};  // the header being gathered
  size_t headerHave_ = 0;
  // The frame whose payload is being read.
  Opcode op_ = Opcode::kContinuation;
  bool fin_ = false;
  uint64_t remaining_ = 0;
  bool inPayload_ = false;
  // The data message being gathered.
  bool inMessage_ = false;
  bool text_ = false;
  bool ended_ = false;      // close or error seen
  bool delivered_ = false;  // message_ was handed out: clear it on the next call
  std::vector<uint8_t> message_;
  std::vector<uint8_t> control_;
  int closeCode_ = 1005;
  std::string closeReason_;
  boost::system::error_code error_;
};

}  // namespace pacelens::net::ws
