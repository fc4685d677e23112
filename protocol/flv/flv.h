// FLV as the players read it: the file header, the tag layout shared with KMP, and
// the Flv session that turns an HTTP-FLV body or WebSocket-FLV messages into packets.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "net/message_source.h"
#include "protocol/base/base.h"
#include "utils/error.h"
#include "utils/io.h"

namespace pacelens::flv {

// The file header as read: 9 header bytes and the first previous-tag-size field.
inline constexpr size_t kHeaderSize = 13;
// Type, data size, timestamp, timestamp extension, stream id.
inline constexpr size_t kTagHeaderSize = 11;
// The previous-tag-size field after every tag.
inline constexpr size_t kTagTrailerSize = 4;
// The largest tag with its trailer: a 24-bit data size plus 15.
inline constexpr size_t kMaxTagSize = 0xFFFFFF + kTagHeaderSize + kTagTrailerSize;

struct Header {
  uint8_t audio = 0;  // 0 or 1
  uint8_t video = 0;  // 0 or 1
  Error err;
};

// Reads the 13 header bytes. A wrong signature gives "not a flv header" together with
// the flags: the bytes are consumed all the same.
Header ParseHeader(ByteSource& r);

// The 13 bytes a stream starts with: signature, version 1, the flags, header size 9 and
// the first previous tag size 0.
std::array<uint8_t, kHeaderSize> CreateHeader(bool audio = true, bool video = true);

// One FLV tag; a KMP frame has the same layout. `data` is a view, as AVPacket's Body:
// of the tag's own storage (a tag read from a stream or built in memory), or of bytes
// that someone else keeps alive (a whole file in memory, split without copying, whose
// tags are paced out of it). A copy of an owning tag owns a copy of the data; a copy of
// a view is a view of the same bytes. A move keeps the data where it is.
struct Tag {
  uint8_t type = 0;  // 8 audio, 9 video, 18 script data; KMP uses further values
  uint32_t timestamp = 0;
  std::span<const uint8_t> data;

  Tag() = default;
  // A tag that owns its data.
  Tag(uint8_t type, uint32_t timestamp, std::vector<uint8_t> bytes = {});
  // A tag that views bytes kept alive elsewhere.
  static Tag View(uint8_t type, uint32_t timestamp, std::span<const uint8_t> bytes);
  Tag(const Tag& other);
  Tag& operator=(const Tag& other);
  Tag(Tag&&) noexcept = default;  // a moved vector keeps its storage
  Tag& operator=(Tag&&) noexcept = default;

  // Takes bytes as the tag's own data.
  void setData(std::vector<uint8_t> bytes);
  // The data as storage of its own: moved out when the tag owns it, else copied. The
  // tag is left empty.
  std::vector<uint8_t> takeData();
  // The storage the tag owns (empty for a view).
  const std::vector<uint8_t>& storage() const { return storage_; }

  // Same type, timestamp and data bytes, wherever the bytes live.
  friend bool operator==(const Tag& a, const Tag& b);

 private:
  std::vector<uint8_t> storage_;
};

// Reads one tag and its previous-tag-size field into fresh storage. On a failure part
// way, the fields decoded so far (and the data read so far) come back with the error.
std::pair<Tag, Error> ParseTag(ByteSource& r);
// The same over bytes in memory without copying: the tag's data views r's bytes.
std::pair<Tag, Error> ParseTagView(MemoryReader& r);

// The tag bytes of a packet: header, at most Length bytes of Body (zero-filled when
// Body is shorter), previous tag size Length + 11.
std::vector<uint8_t> CreateTag(const AVPacket& pkt);
// The bytes of a tag with its previous tag size.
std::vector<uint8_t> CreateTag(const Tag& tag);
// Appends them to out (one copy of the data, straight into a batch or a file).
void AppendTag(std::vector<uint8_t>& out, const Tag& tag);

// The tags of a whole FLV stream in memory (header and tags) as views of its bytes. A
// stream cut off inside its last tag gives the tags before it, as a recording stopped
// mid-write still plays; any other fault is an error.
Error SplitTags(std::span<const uint8_t> stream, std::vector<Tag>& tags);

// A whole FLV file in memory; its tags view its bytes. Move-only, so the views always
// point into the bytes of the File that holds them.
struct File {
  std::vector<uint8_t> bytes;
  std::vector<Tag> tags;

  File() = default;
  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
};
// Reads and splits a file: "cannot read PATH: reason", or "PATH: " and the stream's
// fault.
Error ReadFile(const std::string& path, File& file);
// Writes an FLV file: the header (both flags) and the tags.
Error WriteFile(const std::string& path, std::span<const Tag> tags);

// The session of one HTTP-FLV or WebSocket-FLV player. The caller attaches a source
// (Resp, or WsConn with IsWebsocket) before the first read; the sources are not owned.
struct Flv : BaseClient {
  bool IsWebsocket = false;
  bool isClose = false;
  ByteSource* Resp = nullptr;  // playing side: the response body
  net::MessageSource* WsConn = nullptr;

  Header ReadHeader();
  // One tag a call. Over WebSocket every message holds one tag (bytes after it are
  // ignored), except the first: the tags that follow the header in it are read first.
  Error ReadMessage(AVPacket& pkt);

 private:
  Error source(ByteSource*& src, const char* none);
  // WebSocket: the message that held the header, while it may hold tags after it.
  ByteSource* headerMessage_ = nullptr;
};

Flv NewFlv(const std::string& host, const std::string& app, const std::string& name,
           const std::string& ip, std::map<std::string, std::vector<std::string>> query);

}  // namespace pacelens::flv
