#include "loopback/rtmp_server.h"

#include <array>
#include <chrono>

#include "net/tls_conn.h"
#include "protocol/rtmp/chunkmessage.h"
#include "protocol/rtmp/handshake.h"
#include "utils/format.h"

namespace pacelens::loopback {

namespace {

// A connection shared with the server's list, so that stopping the server can still
// close it under the TLS layer that wraps it.
class SharedConn final : public net::Conn {
 public:
  // Holds one share of the connection, so this wrapper can be given away as a unique_ptr while the
  // server's list keeps its own share.
  explicit SharedConn(std::shared_ptr<net::Conn> inner) : inner_(std::move(inner)) {}
  IoResult Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  IoResult Write(std::span<const uint8_t> buf) override { return inner_->Write(buf); }
  void SetReadDeadline(Clock::time_point deadline) override { inner_->SetReadDeadline(deadline); }
  void Close() override { inner_->Close(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  std::shared_ptr<net::Conn> inner_;
};

}  // namespace

Error HandshakeServer(net::Conn& conn) {
  constexpr size_t kSize = rtmp::kHandshakeSize;
  std::vector<uint8_t> c0c1(1 + kSize);
  if (Error err = ReadFull(conn, c0c1)) return err;
  // One buffer for the whole answer: S0 at index 0, S1 from index 1, S2 from index 1 + kSize.
  std::vector<uint8_t> s(1 + 2 * kSize);
  s[0] = 0x03;
  // Starts at 9 so that the first eight bytes of S1 (indexes 1 to 8) stay zero. The rest is a
  // fixed pattern cut to a byte: i = 9 gives 286, stored as 30.
  for (size_t i = 9; i < 1 + kSize; ++i) s[i] = static_cast<uint8_t>(i * 31 + 7);
  std::copy(c0c1.begin() + 1, c0c1.end(), s.begin() + 1 + kSize);
  if (Error err = conn.Write(s).err) return err;
  // C2 is read in full but not compared with S1; reading it leaves the stream at the peer's first
  // chunk.
  std::vector<uint8_t> c2(kSize);
  return ReadFull(conn, c2);
}

RtmpServerConn::RtmpServerConn(std::shared_ptr<net::Conn> conn)
    : conn_(std::move(conn)), session_(rtmp::NewRtmp()) {
  session_->IP = conn_->RemoteAddr();
  session_->setConn(conn_);
}

Error RtmpServerConn::serveUntilPlaying() {
  while (!session_->isOpen) {
    auto [msg, err] = session_->readOneMessage();
    if (err) return err;
    if (Error herr = session_->handleMessage(msg)) return herr;
  }
  return {};
}

Error RtmpServerConn::send(uint8_t type, uint32_t timestamp, std::span<const uint8_t> body,
                           int64_t chunkID, uint32_t streamID) {
  AVPacket pkt;
  pkt.ChunkID = chunkID;
  pkt.TypeID = type;
  pkt.Timestamp = timestamp;
  pkt.StreamID = streamID;
  pkt.Length = static_cast<uint32_t>(body.size());
  pkt.Body = body;
  return session_->WriteMessage(pkt);
}

// Skips the packet and chunk building that send does, so the caller must supply any chunk framing
// in the bytes.
Error RtmpServerConn::sendRaw(std::span<const uint8_t> bytes) {
  return session_->writer->Write(bytes).err;
}

Error RtmpServerConn::sendTag(const flv::Tag& tag) {
  // Uses the session's current stream ID rather than the default of 1 that send declares.
  return send(tag.type, tag.timestamp, tag.data, ChunkStreamFor(tag.type), session_->StreamID);
}

Error RtmpServerConn::sendFlv(std::span<const uint8_t> file, bool realtime) {
  std::vector<flv::Tag> tags;
  // The whole file is split before the first send, so a split error means that no tag has gone
  // out.
  if (Error err = flv::SplitTags(file, tags)) return err;
  const auto start = std::chrono::steady_clock::now();
  for (const flv::Tag& tag : tags) {
    // Each wait is measured from the one start time, so time spent sending does not add up. A tag
    // stamped 40 goes out no earlier than 40 ms after the start, and a tag already late goes out
    // at once.
    if (realtime) std::this_thread::sleep_until(start + std::chrono::milliseconds(tag.timestamp));
    if (Error err = sendTag(tag)) return err;
  }
  return {};
}

void RtmpServerConn::finishPlay(std::chrono::milliseconds limit) {
  session_->respStopPlay();
  // The deadline is one point in time set before the loop, so it bounds the whole drain and not
  // each message.
  conn_->SetReadDeadline(net::Conn::Clock::now() + limit);
  // Messages are dropped; the loop ends on the first read error, whether from the player closing
  // or the deadline passing.
  while (!session_->readOneMessage().second) {
  }
}

std::pair<std::unique_ptr<RtmpServer>, Error> RtmpServer::Start(Handler handler, uint16_t port,
                                                                const TlsFiles* tls) {
  auto [listener, err] = net::TcpListener::Listen("127.0.0.1", port);
  if (err) return {nullptr, err};
  // Created only once listening has succeeded, because the destructor uses listener_ and joins
  // acceptor_ without checking either.
  std::unique_ptr<RtmpServer> s(new RtmpServer());
  s->handler_ = std::move(handler);
  if (tls != nullptr) s->tls_ = *tls;
  s->listener_ = std::move(listener);
  // Started last, since the loop and its workers read handler_, tls_ and listener_ without a lock.
  // The raw pointer stays valid when the unique_ptr is moved to the caller.
  s->acceptor_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return {std::move(s), Error()};
}

void RtmpServer::acceptLoop() {
  while (true) {
    auto [c, err] = listener_->Accept();
    if (err) return;
    std::shared_ptr<net::Conn> conn(std::move(c));
    std::lock_guard<std::mutex> lock(mutex_);
    const auto listed = conns_.insert(conns_.end(), conn);
    workers_.Start([this, conn, listed] {
      std::shared_ptr<net::Conn> rtmpConn = conn;
      if (tls_) {
        // The TLS layer owns the socket from here; conns_ keeps closing it.
        auto [secured, terr] =
            net::ServerTls(std::make_unique<SharedConn>(conn), tls_->serverCert, tls_->serverKey);
        rtmpConn = std::move(secured);
      }
      if (rtmpConn && !HandshakeServer(*rtmpConn)) {
        RtmpServerConn served(rtmpConn);
        handler_(served);
      }
      conn->Close();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        conns_.erase(listed);
      }
      ++served_;
    });
  }
}

RtmpServer::~RtmpServer() {
  listener_->Close();
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : conns_) c->Close();  // wakes handlers blocked on a read
  }
  workers_.JoinAll();
}

std::string RtmpServer::url(const std::string& path) const {
  if (tls_) return Format("rtmps://127.0.0.1:%d/%s", port(), path);
  return Format("rtmp://127.0.0.1:%d/%s", port(), path);
}

}  // namespace pacelens::loopback
