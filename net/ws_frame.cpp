/*
 * Builds masked client frames and parses a server's byte stream into events, without doing any I/O
 * itself. Next gathers a header, startFrame checks it and sets the payload length, Next copies the
 * payload, and endFrame decides whether the frame yields an event. Progress lives in the reader's
 * fields, so a frame may be cut anywhere between calls. Data fragments collect in one buffer and
 * control payloads in another, which lets a ping arrive in the middle of a fragmented message. The
 * first close or failure ends the reader for good.
 */
#include "net/ws_frame.h"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/beast/websocket/error.hpp>

namespace pacelens::net::ws {

namespace error = boost::beast::websocket;

// A 300-byte payload takes the 16-bit form: 126 with the mask bit, then 0x01 0x2c, the key and the
// masked bytes, 308 bytes in all. What out already holds is kept, so frames can be queued back to
// back.
void AppendClientFrame(Opcode op, std::span<const uint8_t> payload, const MaskKey& key,
                       std::vector<uint8_t>& out) {
  out.push_back(uint8_t(0x80 | uint8_t(op)));
  const uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(uint8_t(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(0x80 | 126);
    out.push_back(uint8_t(n >> 8));
    out.push_back(uint8_t(n));
  } else {
    out.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(uint8_t(n >> shift));
  }
  out.insert(out.end(), key.begin(), key.end());
  const size_t at = out.size();
  out.resize(at + payload.size());
  for (size_t i = 0; i < payload.size(); i++) out[at + i] = payload[i] ^ key[i % 4];
}

std::vector<uint8_t> ClosePayload(uint16_t code, const std::string& reason) {
  if (code == 0) return {};
  std::vector<uint8_t> out{uint8_t(code >> 8), uint8_t(code)};
  out.insert(out.end(), reason.begin(), reason.end());
  return out;
}

bool IsValidUtf8(std::span<const uint8_t> s) {
  for (size_t i = 0; i < s.size();) {
    const uint8_t b = s[i];
    if (b < 0x80) {
      i++;
      continue;
    }
    size_t len;
    uint32_t min, cp;
    if ((b & 0xe0) == 0xc0) {
      len = 2, min = 0x80, cp = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
      len = 3, min = 0x800, cp = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
      len = 4, min = 0x10000, cp = b & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; k++) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    // The minimum for each length catches overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80
    // decodes to 0xD800, a surrogate, and is refused too.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

std::string AcceptKey(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  // SHA-1's 20 bytes encode to 28 characters. EVP_EncodeBlock also writes a terminating NUL, which
  // the extra byte leaves room for and n does not count.
  unsigned char out[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, int(size));
  return std::string(reinterpret_cast<char*>(out), size_t(n));
}

namespace {

bool isValidCloseCode(int code) {
  if (code < 1000 || (code >= 1016 && code <= 2999) || code > 4999) return false;
  return code != 1004 && code != 1005 && code != 1006 && code != 1015;
}

bool isControl(Opcode op) { return uint8_t(op) >= 8; }

}  // namespace

FrameReader::Event FrameReader::fail(boost::system::error_code ec) {
  ended_ = true;
  error_ = ec;
  return Event::kError;
}

// Stops at the first event, so used can be less than in.size(); the caller must feed the rest
// again. Once ended, it repeats the same close or error and uses nothing.
FrameReader::Event FrameReader::Next(std::span<const uint8_t> in, size_t& used) {
  used = 0;
  if (ended_) return error_ ? Event::kError : Event::kClose;
  if (delivered_) {
    message_.clear();
    delivered_ = false;
  }
  for (;;) {
    if (!inPayload_) {
      // Gather the header: its first two bytes say how long the rest of it is.
      for (;;) {
        size_t need = 2;
        if (headerHave_ >= 2) {
          const uint8_t len7 = header_[1] & 0x7f;
          // An unmasked header with length 126 needs 4 bytes; a masked one with 127 needs 14, the
          // whole of header_.
          need += (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
        }
        if (headerHave_ >= need) break;
        if (used == in.size()) return Event::kNeedMore;
        const size_t take = std::min(need - headerHave_, in.size() - used);
        std::copy_n(in.begin() + used, take, header_.begin() + headerHave_);
        headerHave_ += take;
        used += take;
      }
      headerHave_ = 0;
      // From startFrame and endFrame, kNeedMore means carry on, not that the input ran out.
      if (Event e = startFrame(); e != Event::kNeedMore) return e;
    }
    // The payload, straight into the message or the control buffer.
    if (remaining_ > 0) {
      const size_t take = size_t(std::min<uint64_t>(remaining_, in.size() - used));
      auto& into = isControl(op_) ? control_ : message_;
      into.insert(into.end(), in.begin() + used, in.begin() + used + take);
      used += take;
      remaining_ -= take;
      if (remaining_ > 0) return Event::kNeedMore;
    }
    // A frame of length 0 comes straight here, so it completes without waiting for more input.
    inPayload_ = false;
    if (Event e = endFrame(); e != Event::kNeedMore) return e;
    if (used == in.size()) return Event::kNeedMore;
  }
}

FrameReader::Event FrameReader::startFrame() {
  const uint8_t b0 = header_[0], b1 = header_[1];
  fin_ = (b0 & 0x80) != 0;
  if (b0 & 0x70) return fail(error::error::bad_reserved_bits);
  const uint8_t op = b0 & 0x0f;
  if ((op > 2 && op < 8) || op > 10) return fail(error::error::bad_opcode);
  op_ = Opcode(op);
  if (b1 & 0x80) return fail(error::error::bad_masked_frame);  // servers never mask
  uint64_t len = b1 & 0x7f;
  if (len == 126) {
    len = (uint64_t(header_[2]) << 8) | header_[3];
    // Lengths must use the shortest form: 100 sent in the 16-bit field is an error.
    if (len < 126) return fail(error::error::bad_size);
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; i++) len = (len << 8) | header_[2 + i];
    if (len <= 0xffff || (len >> 63) != 0) return fail(error::error::bad_size);
  }
  if (isControl(op_)) {
    if (!fin_) return fail(error::error::bad_control_fragment);
    if (len > 125) return fail(error::error::bad_control_size);
    control_.clear();
  } else if (op_ == Opcode::kContinuation) {
    if (!inMessage_) return fail(error::error::bad_continuation);
  } else {
    if (inMessage_) return fail(error::error::bad_data_frame);
    inMessage_ = true;
    text_ = op_ == Opcode::kText;
  }
  // Checked before the frame's payload is buffered, and against the fragments already gathered.
  // message_ never exceeds the limit, so the subtraction cannot wrap.
  if (!isControl(op_) && len > maxMessageSize_ - message_.size()) {
    return fail(error::error::message_too_big);
  }
  // A message's first frame sizes the buffer; the fragments after it grow it as a
  // vector grows, not by each one's size (which would copy it over and over).
  if (!isControl(op_) && message_.empty() && message_.capacity() < len) {
    message_.reserve(size_t(len));
  }
  remaining_ = len;
  inPayload_ = true;
  return Event::kNeedMore;
}

FrameReader::Event FrameReader::endFrame() {
  switch (op_) {
    case Opcode::kPing:
      return Event::kPing;
    case Opcode::kPong:
      return Event::kNeedMore;
    case Opcode::kClose: {
      ended_ = true;
      if (control_.size() == 1) return fail(error::error::bad_close_size);
      if (control_.size() >= 2) {
        // The bytes 03 E8 give 1000. With an empty payload closeCode_ keeps its initial 1005.
        closeCode_ = (control_[0] << 8) | control_[1];
        if (!isValidCloseCode(closeCode_)) return fail(error::error::bad_close_code);
        std::span<const uint8_t> reason(control_.begin() + 2, control_.end());
        if (!IsValidUtf8(reason)) return fail(error::error::bad_close_payload);
        closeReason_.assign(reason.begin(), reason.end());
      }
      return Event::kClose;
    }
    default:
      if (!fin_) return Event::kNeedMore;
      inMessage_ = false;
      // Validated only once the message is whole, since a character may be split between two
      // fragments.
      if (text_ && !IsValidUtf8(message_)) return fail(error::error::bad_frame_payload);
      delivered_ = true;
      return Event::kMessage;
  }
}

}  // namespace pacelens::net::ws
