/*
 * Opens a ws or wss connection and then serves its messages. WsDial takes the URL apart, connects
 * directly or through a proxy's CONNECT tunnel, lays TLS over that for wss and sends the upgrade,
 * with one deadline fixed at the start. The steps share one Client and fill its connection slot
 * and read buffer, so bytes that arrive right behind the upgrade's answer are already there for
 * NextReader. NextReader then runs the frame reader over that buffer and answers pings and closes
 * from the reading thread itself.
 */
#include "net/ws_client.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/parse.hpp>
#include <sstream>

#include "net/conn_buffer.h"
#include "net/error_kind.h"
#include "net/proxy.h"
#include "net/tls_conn.h"
#include "net/ws_frame.h"
#include "utils/format.h"
#include "utils/scheme.h"
#include "utils/utils.h"

namespace pacelens::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

namespace detail {
Error SystemError(const Error& err);  // http_client.cpp
}  // namespace detail

namespace {

// A code outside the table, such as 4000, gives an empty string and not null: the caller looks at
// the first character to decide whether to add a name.
const char* closeCodeName(int code) {
  switch (code) {
    case 1000:
      return "(normal)";
    case 1001:
      return "(going away)";
    case 1002:
      return "(protocol error)";
    case 1003:
      return "(unsupported data)";
    case 1005:
      return "(no status)";
    case 1006:
      return "(abnormal closure)";
    case 1007:
      return "(invalid payload data)";
    case 1008:
      return "(policy violation)";
    case 1009:
      return "(message too big)";
    case 1010:
      return "(mandatory extension missing)";
    case 1011:
      return "(internal server error)";
    case 1015:
      return "(TLS handshake error)";
    default:
      return "";
  }
}

const Error& handshakeTimedOut() {
  static const Error err(ErrorKind::kTimeout, "websocket: opening handshake timed out");
  return err;
}

// An error of a step of the opening handshake: every time-out reads the same.
Error dialStepError(const Error& err) {
  if (err.is(ErrorKind::kTimeout)) return handshakeTimedOut();
  return detail::SystemError(err);
}

Error writeAll(Conn& conn, const std::string& bytes) {
  return conn.Write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}).err;
}

// Called once for each frame sent, since RFC 6455 asks for a new key per frame.
ws::MaskKey newMaskKey() {
  ws::MaskKey key;
  RAND_bytes(key.data(), int(key.size()));
  return key;
}

// One object serves the dial and the reading after it. Two endings are kept apart: closed_ is the
// owner's Close, while conn_.closed() tells that Interrupt closed the slot.
class Client final : public WsConn {
 public:
  explicit Client(size_t maxMessageSize)
      : buffer_(64 * 1024), frames_(maxMessageSize), maxMessageSize_(maxMessageSize) {}

  detail::ClosableConn& conn() { return conn_; }
  detail::ConnBuffer& buffer() { return buffer_; }

  // The source handed out is the member reader_, which the next message resets, so the caller must
  // be done with one message before asking for another.
  Error NextReader(ByteSource*& reader) override {
    reader = nullptr;
    if (closed_) return Error(ErrorKind::kClosed, "websocket: use of closed network connection");
    if (err_) return err_;
    // An Interrupt that came between two reads is caught here, before the connection is used
    // again.
    if (conn_.closed()) return fail(Error(ErrorKind::kClosed, "websocket: read interrupted"));
    // Applied once per call: a SetReadDeadline made while a read is blocked counts from the next
    // call. It is a fixed point in time for the whole message, so pings answered on the way do not
    // extend it.
    conn_->SetReadDeadline(readDeadline_);
    // Parses before it reads: the buffer may already hold a whole message, and filling first could
    // block for data that is already here.
    for (;;) {
      size_t used = 0;
      const auto event = frames_.Next(buffer_.pending(), used);
      // Consumed before the event is handled, so that each return below leaves the buffer at the
      // first unparsed byte and a continue does not meet the same frame again.
      buffer_.consume(used);
      switch (event) {
        case ws::FrameReader::Event::kMessage:
          reader_.reset(frames_.message());
          reader = &reader_;
          return {};
        case ws::FrameReader::Event::kPing:
          // The pong carries the ping's payload back, as the protocol requires. The loop then
          // parses again without a read, as more frames may be buffered.
          if (Error err = send(ws::Opcode::kPong, frames_.control())) return readFailed(err);
          continue;
        // 1005 only stands for a close frame without a status and may not be sent, so ClosePayload
        // gets 0 for it. A failure to send the answer is ignored: the caller hears of the peer's
        // close either way.
        case ws::FrameReader::Event::kClose: {
          // Answer with the same code, then end the connection: nothing follows a close.
          const int code = frames_.closeCode();
          (void)send(ws::Opcode::kClose, ws::ClosePayload(code == 1005 ? 0 : uint16_t(code)));
          conn_->Close();
          // Code 1000 with the reason "bye" reads "websocket: close 1000 (normal): bye"; code 4000
          // without a reason is just "websocket: close 4000".
          std::string text = Format("websocket: close %d", code);
          if (const char* name = closeCodeName(code); *name != '\0') text += Format(" %s", name);
          if (!frames_.closeReason().empty()) text += Format(": %s", frames_.closeReason());
          return fail(Error(ErrorKind::kPeerClosed, std::move(text), code));
        }
        case ws::FrameReader::Event::kError:
          if (frames_.error() == websocket::error::message_too_big) {
            return fail(Error(
                ErrorKind::kLimit,
                Format("websocket: message larger than the limit of %d bytes", maxMessageSize_)));
          }
          return fail(
              Error(ErrorKind::kProtocol, Format("websocket: %s", frames_.error().message())));
        // Leaves the switch, not the loop: this is the one event that goes on to the read below.
        case ws::FrameReader::Event::kNeedMore:
          break;
      }
      if (Error err = buffer_.fill(*conn_)) return readFailed(err);
    }
  }

  void SetReadDeadline(Clock::time_point deadline) override { readDeadline_ = deadline; }

  // Any thread: closing the connection wakes the read parked on it.
  void Interrupt() override { conn_.close(); }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (conn_) conn_->Close();
  }

 private:
  // Keeps the error, so that later NextReader calls return it again instead of parsing on from a
  // broken place in the stream.
  Error fail(Error err) {
    err_ = std::move(err);
    return err_;
  }

  // The interrupt is tested first, because a read ended by it surfaces as some other error, which
  // would hide the cause.
  Error readFailed(const Error& err) {
    if (conn_.closed()) return fail(Error(ErrorKind::kClosed, "websocket: read interrupted"));
    if (err.is(ErrorKind::kTimeout)) {
      return fail(Error(ErrorKind::kTimeout, "websocket: read: i/o timeout"));
    }
    // The stream ended without a close frame. 1006 is the code RFC 6455 reserves for this, and the
    // kind is kReset so that it does not pass for an orderly end.
    if (isEOF(err)) {
      return fail(
          Error(ErrorKind::kReset, "websocket: close 1006 (abnormal closure): unexpected EOF"));
    }
    const Error sys = detail::SystemError(err);
    if (err.is(ErrorKind::kReset)) {
      return fail(Error(ErrorKind::kReset,
                        Format("websocket: close 1006 (abnormal closure): %s", sys.text())));
    }
    return fail(Error(sys.kind(), Format("websocket: %s", sys.text())));
  }

  // Only NextReader calls this, so out_ can be reused from frame to frame without a lock.
  Error send(ws::Opcode op, std::span<const uint8_t> payload) {
    out_.clear();
    ws::AppendClientFrame(op, payload, newMaskKey(), out_);
    return conn_->Write(out_).err;
  }

  detail::ClosableConn conn_;
  // Outlives the handshake: bytes read past the upgrade's answer are the first frames.
  detail::ConnBuffer buffer_;
  ws::FrameReader frames_;
  // Kept for the error text; frames_ got the same limit at construction.
  size_t maxMessageSize_;
  MemoryReader reader_;
  std::vector<uint8_t> out_;
  Error err_;            // sticky read error
  bool closed_ = false;  // by the owner
  Clock::time_point readDeadline_{};
};

// Connects to host:port; every failure to resolve or connect in time reads as the
// handshake's time-out.
Error connectTcp(Client& c, const std::string& host, const std::string& port,
                 Clock::time_point deadline, const PhaseHook& onPhase) {
  // Tells a failed lookup, whose text is already complete, from a failed connect, which still
  // needs its address in front.
  bool resolved = false;
  DialOptions dial;
  dial.deadline = deadline;
  dial.onPhase = [&](Phase phase) {
    if (phase == Phase::kResolve) resolved = true;
    ReportPhase(onPhase, phase);
  };
  auto [tcp, err] = DialTcp(host, port, dial);
  // Tested before resolved, so that a slow lookup and a slow connect read the same.
  if (err.is(ErrorKind::kTimeout)) return handshakeTimedOut();
  if (err && !resolved) return err;  // "dial tcp: lookup HOST: no such host"
  if (err) {
    // Only kOther turns into kDial; a more telling kind is kept.
    return Error(err.kind() == ErrorKind::kOther ? ErrorKind::kDial : err.kind(),
                 Format("dial tcp %s:%s: %s", host, port, detail::SystemError(err).text()));
  }
  c.conn().set(std::move(tcp));
  return {};
}

// Sends req and reads the answer's header into parser (bytes past it stay in the buffer).
template <typename Request, typename Parser>
Error roundTrip(Client& c, const Request& req, Parser& parser, Clock::time_point deadline) {
  std::ostringstream text;
  text << req;
  if (Error err = writeAll(*c.conn(), text.str())) return dialStepError(err);
  c.conn()->SetReadDeadline(deadline);
  boost::system::error_code ec;
  Error readErr;
  c.buffer().readHeader(*c.conn(), parser, ec, readErr);
  // Cleared before either result is looked at, as the same connection goes on to the next step.
  c.conn()->SetReadDeadline({});
  // readErr comes from the connection, ec from the parser.
  if (readErr) {
    if (isEOF(readErr)) return Error(ErrorKind::kEOF, "websocket: " + readErr.text());
    return dialStepError(readErr);
  }
  if (ec) return detail::ErrorOf(ec);
  return {};
}

// Asks the proxy for a tunnel to authority (host:port).
Error openTunnel(Client& c, const std::string& authority, const std::string& authorization,
                 Clock::time_point deadline) {
  http::request<http::empty_body> req(http::verb::connect, authority, 11);
  req.set(http::field::host, authority);
  if (!authorization.empty()) req.set(http::field::proxy_authorization, authorization);
  // The answer to CONNECT has no body; read exactly its header, nothing past it.
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  parser.header_limit(16 * 1024);
  if (Error err = roundTrip(c, req, parser, deadline)) return Errorf("proxy: %s", err);
  const auto& res = parser.get();
  // Only 200 opens the tunnel; other 2xx answers are refused too.
  if (res.result_int() != 200) {
    return Errorf(ErrorKind::kHttpStatus, "proxy: CONNECT %s: %d %s", authority, res.result_int(),
                  std::string(res.reason()));
  }
  // TLS reads from the connection, not from this buffer. Bytes left here would later be taken for
  // the start of the upgrade's answer, as if they had come through TLS.
  if (c.buffer().size() != 0) {
    return Error(ErrorKind::kProtocol, "proxy: data after the CONNECT answer");
  }
  return {};
}

// The upgrade request and the checks of its answer, as RFC 6455 section 4.1 lists them.
Error upgrade(Client& c, const std::string& hostHeader, const std::string& target,
              Clock::time_point deadline) {
  uint8_t nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  unsigned char keyText[32];
  // 16 bytes encode to 24 characters, and with the closing NUL 25 of the 32 are used. The size
  // returned, 24, leaves out the NUL.
  const int keySize = EVP_EncodeBlock(keyText, nonce, sizeof nonce);
  const std::string key(reinterpret_cast<char*>(keyText), size_t(keySize));

  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, hostHeader);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a 101 has no body; neither is one of a refusal read
  parser.header_limit(16 * 1024);
  if (Error err = roundTrip(c, req, parser, deadline)) return err;

  const auto& res = parser.get();
  auto fail = [](websocket::error e) {
    return Error(ErrorKind::kProtocol, websocket::make_error_code(e).message());
  };
  if (res.version() != 11) return fail(websocket::error::bad_http_version);
  if (res.result() != http::status::switching_protocols) {
    return fail(websocket::error::upgrade_declined);
  }
  if (res.find(http::field::connection) == res.end()) return fail(websocket::error::no_connection);
  // The header is a list whose tokens compare without regard to case: "keep-alive, Upgrade"
  // passes.
  if (!http::token_list{res[http::field::connection]}.exists("upgrade")) {
    return fail(websocket::error::no_connection_upgrade);
  }
  if (res.find(http::field::upgrade) == res.end()) return fail(websocket::error::no_upgrade);
  if (!http::token_list{res[http::field::upgrade]}.exists("websocket")) {
    return fail(websocket::error::no_upgrade_websocket);
  }
  if (res.find(http::field::sec_websocket_accept) == res.end()) {
    return fail(websocket::error::no_sec_accept);
  }
  // The expected value is derived from the key just sent, which ties the answer to this request.
  if (res[http::field::sec_websocket_accept] != ws::AcceptKey(key)) {
    return fail(websocket::error::bad_sec_accept);
  }
  return {};
}

}  // namespace

Error WsDial(const std::string& url, std::unique_ptr<WsConn>& conn, const WsDialOptions& options) {
  // conn is set again only at the very end, so it is null after any error.
  conn.reset();
  auto u = boost::urls::parse_uri(url);
  if (!u) return Errorf(ErrorKind::kUrl, "parse \"%s\": %s", url, u.error().message());
  const Scheme* scheme = FindScheme(u->scheme());
  if (scheme == nullptr || scheme->family != SchemeFamily::kWs) {
    return Error(ErrorKind::kUrl, "malformed ws or wss URL");
  }
  const bool secure = scheme->tls;
  if (u->host_address().empty()) return Error(ErrorKind::kUrl, "websocket: no host in URL");
  const std::string host(u->host_address());
  const std::string port =
      u->has_port() ? std::string(u->port()) : std::to_string(scheme->defaultPort);
  // host carries no brackets, but an IPv6 address needs them before a port: "::1" and 8443 give
  // "[::1]:8443".
  const bool ipv6 = u->host_type() == boost::urls::host_type::ipv6;
  const std::string authority = (ipv6 ? "[" + host + "]" : host) + ":" + port;
  const std::string hostHeader(u->encoded_host_and_port());
  const std::string target = u->encoded_target().empty() ? "/" : std::string(u->encoded_target());
  // One point in time for the steps together: if connecting takes 10 of 30 seconds, 20 are left
  // for the rest.
  const Clock::time_point deadline = Clock::now() + options.handshakeTimeout;

  // Declared before the abort hook, so on a failed dial the hook's object goes first. Its raw
  // pointer stays right when c moves into conn, since the Client itself does not move.
  auto c = std::make_unique<Client>(options.maxMessageSize);
  // Abortable from another thread until this returns.
  detail::AbortableWhileOpening abortable(options.onAbortable, [p = c.get()] { p->Interrupt(); });
  auto step = [&]() -> Error {
    Proxy proxy;
    if (options.proxyFromEnvironment) {
      uint16_t portNumber = u->has_port() ? u->port_number() : (secure ? 443 : 80);
      if (Error err = ProxyFor(ProxyFromEnvironment(), secure, host, portNumber, proxy)) return err;
    }
    if (proxy.use) {
      // Only the proxy's name is looked up here; the target's goes to the proxy within authority.
      if (Error err =
              connectTcp(*c, proxy.host, std::to_string(proxy.port), deadline, options.onPhase)) {
        return Errorf("proxy: %s", err);
      }
      if (Error err = openTunnel(*c, authority, proxy.authorization, deadline)) return err;
    } else {
      if (Error err = connectTcp(*c, host, port, deadline, options.onPhase)) return err;
    }
    if (secure) {
      // The tunnel or the socket goes under TLS; this end keeps closing the outer one.
      auto& slot = c->conn();
      // The certificate is checked against the target's host, also when the connection leads
      // through a proxy.
      auto [tls, err] = ClientTls(slot.release(), host, deadline);
      if (err) return dialStepError(err);
      ReportPhase(options.onPhase, Phase::kTls);
      slot.set(std::move(tls));
    }
    if (Error err = upgrade(*c, hostHeader, target, deadline)) return err;
    ReportPhase(options.onPhase, Phase::kHandshake);
    return {};
  };
  try {
    if (Error err = step()) {
      // After an abort the step reports whatever its broken connection gave, so that error is
      // replaced by one that names the cause.
      if (c->conn().closed()) return Error(ErrorKind::kClosed, "websocket: dial aborted");
      return err;
    }
  } catch (const std::exception& e) {
    return Errorf("websocket: %s", e.what());
  }
  conn = std::move(c);
  return {};
}

}  // namespace pacelens::net
