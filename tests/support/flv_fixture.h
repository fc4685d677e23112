// FLV fixtures for tests: building streams from tag descriptions, listing the tags of
// a stream, making media files with ffmpeg, and reading back what the tool reported.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace pacelens::test {

struct TagInfo {
  uint8_t type = 0;
  uint32_t timestamp = 0;
  uint32_t size = 0;
  friend bool operator==(const TagInfo&, const TagInfo&) = default;
  friend std::ostream& operator<<(std::ostream& os, const TagInfo& t) {
    return os << "{type " << int(t.type) << " ts " << t.timestamp << " size " << t.size << "}";
  }
};

// The 13 header bytes (flags 0x05) as a string.
std::string FlvHeader(const std::string& signature = "FLV");
// One tag with its previous tag size; `body` fills the data (size = body.size()).
std::string FlvTag(uint8_t type, uint32_t timestamp, const std::string& body);
// A stream of a header and one tag per entry, with bodies of the given sizes.
std::string FlvStream(const std::vector<TagInfo>& tags);

// The tags of a whole FLV stream (stops at the first error).
std::vector<TagInfo> ListTags(const std::string& flv);
std::string ReadFile(const std::string& path);

// Makes an FLV file of `seconds` of testsrc2 + sine, H.264 (one keyframe a second) and
// AAC. Throws when ffmpeg fails.
void MakeFlvFile(const std::string& path, double seconds, const std::string& size = "320x240");

// What the tool reported on standard error for the given label: one entry per packet
// line (type from the line's type name: audio 8, video 9, metadata 18, unknown 0).
std::vector<TagInfo> ParseReport(const std::string& stderrText,
                                 const std::string& label = "http/ws-flv");
// The error-level lines (text between "[E] " and the reset escape).
std::vector<std::string> ErrorLines(const std::string& stderrText);

}  // namespace pacelens::test
