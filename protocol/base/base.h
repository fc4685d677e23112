// The records every transport shares: one media message (AVPacket) and the identity
// and counters of one stream connection (BaseClient).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace pacelens {

// One complete message as a transport delivers it or is about to send it: an FLV tag,
// an RTMP message, a KMP frame.
//
// Body is a view. Where a transport hands out fresh storage (FLV, KMP) the bytes live
// in PayloadBuffer of the same packet (see setBody); an RTMP message's Body views the
// chunk stream's reassembly buffer and is valid until the next read on that session.
struct AVPacket {
  int64_t ChunkID = 0;
  uint32_t Timestamp = 0;
  uint32_t TimestampDelta = 0;
  uint32_t Length = 0;
  uint8_t TypeID = 0;
  uint32_t StreamID = 0;
  uint32_t ReadBytes = 0;
  uint32_t Capabilities = 0;
  std::vector<uint8_t> PayloadBuffer;
  std::span<const uint8_t> Body;

  AVPacket() = default;
  // Copies keep Body pointing at their own PayloadBuffer when it pointed into the
  // source's; a view of foreign storage stays a view of it.
  AVPacket(const AVPacket& other);
  AVPacket& operator=(const AVPacket& other);
  AVPacket(AVPacket&&) noexcept = default;  // a moved vector keeps its storage
  AVPacket& operator=(AVPacket&&) noexcept = default;

  // Takes data as this packet's own storage and points Body at all of it.
  void setBody(std::vector<uint8_t> data) {
    PayloadBuffer = std::move(data);
    Body = PayloadBuffer;
  }
};

// Identity, stream address and byte counters of one connection; the first member of
// every session record.
struct BaseClient {
  std::string ID;
  std::string IP;
  std::string Protocol;
  int64_t CreateTime = 0;  // ms since the Unix epoch
  std::string StreamHost;
  std::string StreamApp;
  std::string StreamName;
  std::string StreamPath;
  std::map<std::string, std::vector<std::string>> StreamQuery;
  bool IsPublisher = false;
  bool IsRelay = false;
  bool IsFission = false;
  int64_t InBytes = 0;
  int64_t OutBytes = 0;
};

// Current wall-clock time in milliseconds since the Unix epoch.
int64_t nowMillis();

// A fresh record for the given protocol name: random 32-character ID, CreateTime now.
BaseClient NewBaseClient(const std::string& protocol);

}  // namespace pacelens
