/*
 * Goes both ways between tag descriptions and FLV bytes, using the program's own flv functions to
 * write and parse tags. Streams built here, files made by ffmpeg and the tool's log text can all
 * be reduced to lists of TagInfo, which tests can compare directly. The functions keep no state
 * between calls.
 */
#include "tests/support/flv_fixture.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "protocol/flv/flv.h"

namespace pacelens::test {

std::string FlvHeader(const std::string& signature) {
  std::string h = signature.substr(0, 3);
  // The explicit length of 10 matters: without it the string would end at the first zero byte,
  // after two bytes.
  h += std::string("\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 10);
  return h;
}

std::string FlvTag(uint8_t type, uint32_t timestamp, const std::string& body) {
  AVPacket p;
  p.TypeID = type;
  p.Timestamp = timestamp;
  // Length is set separately from the body, so the two have to be kept equal here.
  p.Length = uint32_t(body.size());
  p.setBody(std::vector<uint8_t>(body.begin(), body.end()));
  std::vector<uint8_t> tag = flv::CreateTag(p);
  return std::string(tag.begin(), tag.end());
}

std::string FlvStream(const std::vector<TagInfo>& tags) {
  std::string s = FlvHeader();
  for (const TagInfo& t : tags) {
    // Audio and video bodies start like AAC raw / AVC inter frames, so the report
    // treats them as plain frames.
    std::string body(t.size, '\x01');
    // Only the first byte changes, and the second stays 0x01. Bodies below the size limits keep
    // 0x01 throughout, so a one-byte audio tag isn't marked as AAC.
    if (t.type == 8 && t.size >= 2) body[0] = '\xAF';
    if (t.type == 9 && t.size >= 5) body[0] = '\x27';
    s += FlvTag(t.type, t.timestamp, body);
  }
  return s;
}

std::vector<TagInfo> ListTags(const std::string& flv) {
  std::vector<TagInfo> out;
  MemoryReader r({reinterpret_cast<const uint8_t*>(flv.data()), flv.size()});
  // A bad header gives an empty list, the same result as a stream without tags.
  if (flv::ParseHeader(r).err) return out;
  while (true) {
    auto [t, err] = flv::ParseTagView(r);
    if (err) break;
    out.push_back({t.type, t.timestamp, uint32_t(t.data.size())});
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void MakeFlvFile(const std::string& path, double seconds, const std::string& size) {
  const std::string cmd =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=" + size +
      ":rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t " + std::to_string(seconds) +
      " -c:v libx264 -preset ultrafast -g 25 -c:a aac -b:a 64k -f flv '" + path + "'";
  // Tests need an ffmpeg with libx264 on the PATH; a non-zero result from the shell becomes an
  // exception.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg could not make " + path);
}

std::vector<TagInfo> ParseReport(const std::string& text, const std::string& label) {
  std::vector<TagInfo> out;
  // Only dts is captured as the timestamp; pts may be negative and is skipped. For the label
  // "http/ws-flv", "type=video pts=80 dts=40 size=1200" becomes {9, 40, 1200}.
  const std::regex line("\\[D\\] " + label + " type=(\\w+) pts=-?\\d+ dts=(\\d+) size=(\\d+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator();
       ++it) {
    const std::string name = (*it)[1];
    const uint8_t type = name == "audio" ? 8 : name == "video" ? 9 : name == "metadata" ? 18 : 0;
    out.push_back({type, uint32_t(std::stoul((*it)[2])), uint32_t(std::stoul((*it)[3]))});
  }
  return out;
}

std::vector<std::string> ErrorLines(const std::string& text) {
  std::vector<std::string> out;
  const std::string open = "[E] ", close = "\33[0m";
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    at += open.size();
    // Without a closing escape end is npos, and the message runs to the end of the text.
    size_t end = text.find(close, at);
    out.push_back(text.substr(at, end - at));
  }
  return out;
}

}  // namespace pacelens::test
