/*
 * Checks the WebSocket frame code on plain byte strings, with no connection involved. For the
 * receiving side, frame() builds server frames and readAll() feeds them to a FrameReader in small
 * pieces, noting each event as a line of text, so one expected list serves for every way of
 * splitting the input. The sending side is checked by taking apart the masked frames the client
 * builds, and the UTF-8 check and the accept key are tested directly.
 */
#include "net/ws_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pacelens::net::ws {
namespace {

using Event = FrameReader::Event;

// A server frame (unmasked) with the given first byte and payload.
std::string frame(uint8_t b0, const std::string& payload) {
  std::string out(1, char(b0));
  // Lengths up to 125 fit in the second byte; 126 and 127 there announce a 16-bit or 64-bit
  // length, high byte first. A payload of 300 bytes gives 126, 1, 44.
  if (payload.size() < 126) {
    out += char(payload.size());
  } else if (payload.size() <= 0xffff) {
    out += char(126);
    out += char(payload.size() >> 8);
    out += char(payload.size() & 0xff);
  } else {
    out += char(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += char((payload.size() >> shift) & 0xff);
  }
  return out + payload;
}

// What a reader makes of bytes fed in pieces of at most step bytes: one line per event.
std::vector<std::string> readAll(const std::string& bytes, size_t step, size_t max = 1 << 20) {
  FrameReader r(max);
  std::vector<std::string> out;
  size_t at = 0;
  std::string held;  // fed but not used
  while (true) {
    size_t used = 0;
    // Called before anything is fed, so the reader must answer empty input with kNeedMore.
    const Event e = r.Next({reinterpret_cast<const uint8_t*>(held.data()), held.size()}, used);
    // Used bytes are removed before the event is handled, so message() and control() have to stay
    // valid without them.
    held.erase(0, used);
    switch (e) {
      case Event::kMessage:
        out.push_back("message " + std::string(r.message().begin(), r.message().end()));
        // Goes round without feeding, because held may already contain the next frame.
        continue;
      case Event::kPing:
        out.push_back("ping " + std::string(r.control().begin(), r.control().end()));
        continue;
      case Event::kClose:
        out.push_back("close " + std::to_string(r.closeCode()) + " " + r.closeReason());
        return out;
      case Event::kError:
        out.push_back("error " + r.error().message());
        return out;
      case Event::kNeedMore:
        // Leaves only the switch; this is the one event that leads on to feeding another piece.
        break;
    }
    // Input that stops without a close or an error simply ends the list.
    if (at == bytes.size()) return out;
    const size_t n = std::min(step, bytes.size() - at);
    held += bytes.substr(at, n);
    at += n;
  }
}

TEST(FrameReader, MessagesPingsAndCloseAtEverySplit) {
  const std::string big(70000, 'z');  // a 64-bit length
  const std::string bytes = frame(0x82, "one") + frame(0x89, "p!") +
                            frame(0x01, "frag") +  // text, fragmented, a pong between
                            frame(0x8a, "") + frame(0x80, "mented") + frame(0x82, "") +
                            frame(0x82, std::string(300, 'y')) + frame(0x82, big) +
                            frame(0x88, std::string("\x03\xe9", 2) + "going");
  const std::vector<std::string> want = {"message one",
                                         "ping p!",
                                         "message fragmented",
                                         "message ",
                                         "message " + std::string(300, 'y'),
                                         "message " + big,
                                         "close 1001 going"};
  // From one byte at a time, which cuts inside every header and length field, up to everything at
  // once. The pong in the input has no line in want, since it must pass without an event.
  for (size_t step : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(1000), bytes.size()}) {
    EXPECT_EQ(readAll(bytes, step), want) << "step " << step;
  }
  // A close without a payload is reported as 1005 with an empty reason, hence the trailing space.
  EXPECT_EQ(readAll(frame(0x88, ""), 1), std::vector<std::string>{"close 1005 "});
}

TEST(FrameReader, RefusesWhatTheProtocolForbids) {
  // Most rows break one rule through the first byte: 0xc2 is a final binary frame (0x82) with the
  // reserved bit 0x40 added. The masked frame and the 5-byte payload with a 16-bit length are
  // spelled out by hand, because frame() never produces either.
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"reserved bits", frame(0xc2, "x"), "The WebSocket frame contained illegal reserved bits"},
      {"reserved opcode", frame(0x83, "x"), "The WebSocket frame contained an illegal opcode"},
      {"masked by the server", std::string("\x82\x81\x01\x02\x03\x04x", 7),
       "The WebSocket frame was masked"},
      {"fragmented ping", frame(0x09, "x"), "The WebSocket control frame was fragmented"},
      {"long ping", frame(0x89, std::string(126, 'x')),
       "The WebSocket control frame size was invalid"},
      {"continuation first", frame(0x80, "x"), "The WebSocket continuation frame was unexpected"},
      {"new message inside one", frame(0x02, "a") + frame(0x82, "b"),
       "The WebSocket data frame was unexpected"},
      {"16-bit length under 126", std::string("\x82\x7e\x00\x05hello", 9),
       "The WebSocket frame size was not canonical"},
      {"text not UTF-8", frame(0x81, "\xc3\x28"), "The WebSocket frame payload was not valid utf8"},
      {"close code 1005 on the wire", frame(0x88, std::string("\x03\xed", 2)),
       "The WebSocket close frame reason code was invalid"},
      {"close of one byte", frame(0x88, "x"), "The WebSocket close frame payload size was invalid"},
      {"over the limit", frame(0x02, std::string(600, 'a')) + frame(0x80, std::string(500, 'b')),
       "The WebSocket message exceeded the locally configured limit"},
  };
  for (const auto& c : cases) {
    // With the limit at 1000, the fragments of 600 and 500 bytes are each allowed but fail
    // together at 1100.
    const auto events = readAll(c.bytes, 1, 1000);
    // Must stop the test here, as back() on an empty vector is undefined.
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.back(), "error " + c.error) << c.name;
  }
}

TEST(Utf8, ValidAndInvalidForms) {
  auto valid = [](const std::string& s) {
    return IsValidUtf8({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  };
  // Empty input, then sequences of one, two, three and four bytes.
  for (const char* s : {"", "plain", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
    EXPECT_TRUE(valid(s)) << s;
  }
  // In order: a lone continuation byte, '/' encoded overlong in two and in three bytes, a
  // surrogate (U+D800), a value above U+10FFFF, a sequence cut short, and a byte that UTF-8 never
  // uses.
  for (const char* s : {"\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                        "\xe2\x82", "\xff"}) {
    EXPECT_FALSE(valid(s)) << s;
  }
}

TEST(ClientFrames, AreMaskedAndCarryTheirLength) {
  const MaskKey key{1, 2, 3, 4};
  // The sizes sit on both sides of each change in the length encoding.
  for (size_t size : {size_t(0), size_t(125), size_t(126), size_t(65535), size_t(65536)}) {
    std::vector<uint8_t> payload(size);
    for (size_t i = 0; i < size; i++) payload[i] = uint8_t(i * 7);
    std::vector<uint8_t> out;
    AppendClientFrame(Opcode::kBinary, payload, key, out);
    ASSERT_GE(out.size(), 6u);
    EXPECT_EQ(out[0], 0x82);
    EXPECT_TRUE(out[1] & 0x80) << "unmasked";
    // Two fixed bytes and the 4-byte mask make 6; a 16-bit length adds 2 and a 64-bit length adds
    // 8.
    const size_t header = size < 126 ? 6 : size <= 0xffff ? 8 : 14;
    ASSERT_EQ(out.size(), header + size);
    for (size_t i = 0; i < size; i++) {
      // The mask is counted from the start of the payload, not of the frame, so payload byte 4
      // uses key[0] again.
      ASSERT_EQ(out[header + i] ^ key[i % 4], payload[i]) << i;
    }
  }
}

TEST(Handshake, AcceptKeyOfTheProtocolsExample) {
  // A fixed answer is needed because the hand-written server in the client tests calls AcceptKey
  // itself, where a mistake shared by both ends could go unnoticed.
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace pacelens::net::ws
