// One RTMP session (`Rtmp`): the client exchange that leads to playing or publishing,
// the read loop with acknowledgements and aggregate splitting, the protocol control
// and user control messages, and the serving-side answers to the commands a player or
// publisher sends.
//
//   auto r = rtmp::NewRtmp();
//   if (Error err = r->Connect("rtmp://host/live/stream", false)) ...   (or rtmps://)
//   while (true) { auto [pkt, err] = r->ReadMessage(); if (err) break; ... }
//
// A returned packet's Body views the session's buffers and stays valid until the next
// ReadMessage call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/tcp_conn.h"
#include "protocol/amf/amf.h"
#include "protocol/base/base.h"
#include "protocol/rtmp/chunkmessage.h"
#include "utils/phase.h"
#include "utils/utils.h"

namespace pacelens::rtmp {

inline constexpr uint32_t kChunkSize = 128;
// The whole next message must arrive within this time in the read loop.
inline constexpr std::chrono::seconds kReadTimeout{30};
// Period of the serving side's ping requests.
inline constexpr std::chrono::seconds kKeepAlivePeriod{10};

// Writes whole messages to the connection, one call each. The reading task and the
// keep-alive thread share it, so calls are serialised and never interleave their bytes.
class SerialWriter final : public ByteSink {
 public:
  explicit SerialWriter(std::shared_ptr<net::Conn> conn) : conn_(std::move(conn)) {}
  IoResult Write(std::span<const uint8_t> buf) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return conn_->Write(buf);
  }

 private:
  std::shared_ptr<net::Conn> conn_;
  std::mutex mutex_;
};

class Rtmp : public BaseClient {
 public:
  Rtmp();
  ~Rtmp();
  Rtmp(const Rtmp&) = delete;
  Rtmp& operator=(const Rtmp&) = delete;

  // Connects, handshakes and runs the command exchange until the stream plays (or
  // publishes) or fails, all within connectDeadline when it is set.
  Error Connect(const std::string& url, bool publish);
  // The next audio, video or script data message, or the next sub-message of an
  // aggregate; everything else is handled inside.
  std::pair<AVPacket, Error> ReadMessage();
  // Sends one media or data message (publishing), serialised with the session's other
  // writes.
  Error WriteMessage(const AVPacket& pkt);

  // Takes a connection whose handshake is done: what Connect does after dialing, for a
  // serving side that accepted the connection itself.
  void setConn(std::shared_ptr<net::Conn> c);
  // Reads one whole message, whatever its type, with no deadline.
  std::pair<AVPacket, Error> readOneMessage();

  // Dispatch of received messages that are not returned to the caller.
  Error handleMessage(const AVPacket& msg);
  Error rtmpInvokeHandler(const AVPacket& msg);
  Error rtmpEventHandler(const AVPacket& msg);

  // Protocol control and user control messages, each one write.
  Error sendSetChunkSize(uint32_t size);
  Error sendACK(uint32_t sequence);
  Error sendWindowACK(uint32_t size);
  Error sendSetPeerBandwidth(uint32_t size, uint8_t limitType);
  Error sendStreamStatus(uint16_t event, uint32_t streamID);
  Error sendPingRequest();
  Error sendPingResponse(uint32_t timestamp);
  // Starts the ping requests of the serving side.
  void keepAlive();

  // Commands and the playing side's replies.
  Error sendInvokeMessage(uint32_t streamID, const std::vector<amf::Value>& values);
  Error sendConnect(const std::string& app, const std::string& tcUrl);
  Error sendCreateStream(const std::string& streamName);
  Error sendPlay(const std::string& streamName);
  Error onResult(const amf::Object& cmdObj, const amf::Object& infoObj, double transID,
                 double streamID);
  Error onStatus(const amf::Object& infoObj);
  Error onError(const amf::Object& infoObj);

  // Serving side.
  Error onConnect(const amf::Object& cmdObj, const amf::Object& args, double transID);
  Error respConnect(double transID);
  Error onCreateStream(double transID);
  Error onDeleteStream(double transID, double streamID);
  Error onPlay(const std::string& streamName);
  Error respPlay();
  Error respStopPlay();
  Error onPublish(const std::string& streamName);
  Error respPublish();
  Error respStopPublish();
  Error onPause(bool pause);

  std::shared_ptr<net::Conn> conn;
  std::shared_ptr<SerialWriter> writer;  // every write to conn goes through it
  std::unique_ptr<BufferedReader> bufReader;
  ChunkStreams inMessages;
  amf::Decoder amfDecoder;
  amf::Encoder amfEncoder;
  uint32_t inChunkSize = kChunkSize;
  uint32_t otChunkSize = kChunkSize;
  uint32_t windowAckSize = 0;
  uint32_t ackSize = 0;
  uint32_t ChunkSize = kChunkSize;
  uint32_t StreamID = 0;
  std::string Flashver;
  std::string Tcurl;
  int64_t objectEncoding = 0;
  Timer pingTimer;
  bool isOpen = false;
  std::optional<AVPacket> tmpAggregateMessage;
  uint32_t tmpAggregateOffset = 0;
  uint32_t tmpAggregateAudioTs = 0;
  uint32_t tmpAggregateVideoTs = 0;

  // The server said the stream stops: NetStream.Play.Stop or
  // NetStream.Play.UnpublishNotify, or an FCUnpublish, deleteStream or closeStream
  // command. What ends the connection after that is the server's end of the stream.
  bool PlayStopped = false;

  // A publishing session reads the server's messages on a thread of its own after
  // Connect. A publisher that reads them itself between its writes (one on a fiber, which
  // must not block on a thread) turns it off.
  bool backgroundReader = true;

  // Bounds Connect as a whole; time_point{} for no bound.
  std::chrono::steady_clock::time_point connectDeadline{};
  // Told of the connection as soon as Connect has dialled it, before the handshake: an
  // owner that wants to end Connect from another thread keeps it to Close.
  std::function<void(const std::shared_ptr<net::Conn>&)> onConn;
  // Told of kResolve and kConnect by the dial, kHandshake once play (or publish) is
  // sent, kPlayStart when the stream plays (or publishes).
  PhaseHook onPhase;

  // The time limits: a player shortens readTimeout to its own limits; tests shorten both.
  std::chrono::milliseconds readTimeout = kReadTimeout;
  // When set, the deadline of the next ReadMessage's first read instead of readTimeout
  // from now (a player that has its own need not read the clock again); then cleared.
  std::chrono::steady_clock::time_point readDeadline{};
  std::chrono::milliseconds keepAlivePeriod = kKeepAlivePeriod;
  // The clock of the keep-alive period; tests move one by hand.
  Clock* keepAliveClock = &SteadyClock();

 private:
  Error writeControl(std::span<const uint8_t> msg);
  std::pair<AVPacket, Error> nextAggregateMessage();
  void finishAggregate();

  std::thread pushReader_;  // background reader of a publishing session
};

// A session not yet connected.
std::unique_ptr<Rtmp> NewRtmp();

// The parts of an RTMP URL: "(rtmps?://(.+)/(.+))/(.+)" matched against the text as
// written, greedy, with the scheme in any case (RTMP://, Rtmps://). False when it does
// not match.
struct UrlParts {
  std::string tcUrl, host, app, name;
};
bool splitRtmpUrl(std::string_view url, UrlParts& parts);

}  // namespace pacelens::rtmp
