// FLV as the players read it: the file header, the tag layout shared with KMP, and
// the Flv session that turns an HTTP-FLV body or WebSocket-FLV messages into packets.
#pragma once

#include <cstdint>
#include <map>
#include <string>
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

struct Tag {
  uint8_t type = 0;
  uint32_t timestamp = 0;
  uint32_t size = 0;
  std::vector<uint8_t> data;
  Error err;
};

// Reads one tag and its previous-tag-size field. On a failure part way, the fields
// decoded so far come back with the error.
Tag ParseTag(ByteSource& r);

// The tag bytes of a packet: header, at most Length bytes of Body (zero-filled when
// Body is shorter), previous tag size Length + 11.
std::vector<uint8_t> CreateTag(const AVPacket& pkt);

// The session of one HTTP-FLV or WebSocket-FLV player. The caller attaches a source
// (Resp, or WsConn with IsWebsocket) before the first read; the sources are not owned.
struct Flv : BaseClient {
  size_t dataChanCapacity = 0;  // the serving side's queue size; no queue is used here
  bool IsWebsocket = false;
  bool isClose = false;
  ByteSource* Req = nullptr;   // serving side: the request body
  ByteSource* Resp = nullptr;  // playing side: the response body
  net::MessageSource* WsConn = nullptr;

  Header ReadHeader();
  Error ReadMessage(AVPacket& pkt);

 private:
  Error source(ByteSource*& src, const char* none);
};

Flv NewFlv(const std::string& host, const std::string& app, const std::string& name,
           const std::string& ip, std::map<std::string, std::vector<std::string>> query);

}  // namespace pacelens::flv
