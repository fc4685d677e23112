/*
 * Fetches a URL one connection per hop: HttpGet calls getOnce, which dials, adds TLS where the
 * scheme asks for it, and has exchange send the request and parse the answer's header. The hop
 * that ends the chain hands its Impl to an HttpResponse, so the same parser and buffer carry on
 * into the body and bytes that arrived with the header are kept. Body reads and Close belong to
 * the owner; aborts from other threads go through the ClosableConn alone, whose closed flag lets
 * an interruption be told from other failures.
 */
#include "net/http_client.h"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstring>
#include <limits>
#include <mutex>
#include <sstream>

#include "net/conn_buffer.h"
#include "net/error_kind.h"
#include "net/tcp_conn.h"
#include "net/tls_conn.h"
#include "utils/format.h"
#include "utils/scheme.h"
#include "utils/utils.h"

namespace pacelens::net {

namespace beast = boost::beast;
namespace http = beast::http;

using Clock = std::chrono::steady_clock;

namespace detail {

// The text a failed socket call is printed with here, as the system gives it
// ("Connection reset by peer"); other errors keep their own.
Error SystemError(const Error& err) {
  // Code 0 leaves no system error number to look up, and these two kinds keep their own text
  // whatever their code.
  if (err.code() == 0 || err.is(ErrorKind::kHttpStatus) || err.is(ErrorKind::kPeerClosed)) {
    return err;
  }
  return Error(err.kind(), std::strerror(err.code()), err.code());
}

}  // namespace detail

// The response's state and its body source in one: Body() returns this object, so the reference is
// good only as long as the HttpResponse.
struct HttpResponse::Impl : ByteSource {
  static constexpr size_t kReadSize = 64 * 1024;

  // Abort and Interrupt close it from any thread: a read parked on it wakes and fails.
  detail::ClosableConn conn;
  detail::ConnBuffer buffer{kReadSize};
  http::response_parser<http::buffer_body> parser;
  // Applied again before each fill, so a new value counts from the next trip to the connection.
  // The default value means no limit.
  Clock::time_point readDeadline{};
  WaitHook waitHook;
  // A plain bool, so only the owner's thread may touch it; other threads go through conn.
  bool closed = false;  // by the owner
  Error err;            // sticky read error

  Impl() {
    // A live stream has no end: no body limit. Headers stay small.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // A longer header makes the parser fail, which exchange reports as a malformed response.
    parser.header_limit(64 * 1024);
  }

  // Any thread: ends the operation in progress, or the next one, and all later ones.
  void interrupt() { conn.close(); }
  bool interrupted() const { return conn.closed(); }

  IoResult Read(std::span<uint8_t> buf) override {
    // Without room for a single byte the loop below could never return data and would keep reading
    // from the connection. The result is zero bytes and no error, which is not the end of the
    // body.
    if (buf.empty()) return {};
    if (err) return {0, err};
    if (closed) return {0, Error(ErrorKind::kClosed, "http: read on closed response body")};
    if (interrupted()) return {0, Error(ErrorKind::kClosed, "http: read interrupted")};
    // Body bytes go straight into the caller's buffer; the parser keeps only framing.
    while (true) {
      // Checked before any I/O: once the length or the last chunk is reached the body ends, even
      // if the server keeps the connection open. This end is not stored in err, as the parser
      // stays done and gives it again.
      if (parser.is_done()) return {0, ErrEOF()};
      auto& body = parser.get().body();
      // Set afresh on each turn, because the parser moves data forward and lowers size as it
      // writes.
      body.data = buf.data();
      body.size = buf.size();
      body.more = true;
      // Bytes already received are parsed without I/O. Only when the parser needs more
      // than the buffer holds does a read go to the connection.
      if (buffer.size() > 0) {
        boost::system::error_code ec;
        const size_t used = parser.put(
            boost::asio::const_buffer(buffer.pending().data(), buffer.pending().size()), ec);
        buffer.consume(used);
        // need_buffer only says that the caller's buffer is full; the rest of the body waits in
        // buffer for the next Read.
        if (ec == http::error::need_buffer) ec = {};
        // size now holds the room left: with a buf of 4096 and 3000 left, 1096 bytes were written.
        const size_t n = buf.size() - body.size;
        if (n > 0) return {n, {}};
        if (!ec && used > 0) continue;  // a chunk header or trailer: parse on
        if (ec && ec != http::error::need_more) {
          err = detail::ErrorOf(ec);
          return {0, err};
        }
      }
      if (waitHook) waitHook();
      conn->SetReadDeadline(readDeadline);
      Error readErr = buffer.fill(*conn);
      if (!readErr) continue;
      // A body with neither a length nor chunks ends when the connection does. put_eof marks the
      // parser done, so the next turn returns a plain EOF.
      if (isEOF(readErr) && parser.need_eof()) {
        boost::system::error_code ec;
        parser.put_eof(ec);  // a body delimited by the close of the connection
        if (!ec) continue;
      }
      // Comes first because closing the connection makes the parked read fail with an error of its
      // own, which would hide the interruption.
      if (interrupted()) {
        err = Error(ErrorKind::kClosed, "http: read interrupted");
      } else if (readErr.is(ErrorKind::kTimeout)) {
        err = Error(ErrorKind::kTimeout, "http: read body: i/o timeout");
      } else if (isEOF(readErr)) {
        // The connection ended inside a framed body: with a Content-Length of 100 and 60 bytes
        // received, the 60 are delivered first and the following Read gives this error.
        err = ErrUnexpectedEOF();
      } else {
        err = detail::SystemError(readErr);
      }
      return {0, err};
    }
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::~HttpResponse() { Close(); }

int HttpResponse::StatusCode() const { return int(impl_->parser.get().result_int()); }
std::string HttpResponse::Reason() const {
  const auto status = http::int_to_status(impl_->parser.get().result_int());
  if (status != http::status::unknown) return std::string(http::obsolete_reason(status));
  return std::string(impl_->parser.get().reason());
}
ByteSource& HttpResponse::Body() { return *impl_; }
void HttpResponse::SetReadDeadline(std::chrono::steady_clock::time_point deadline) {
  impl_->readDeadline = deadline;
}

void HttpResponse::SetWaitHook(WaitHook hook) { impl_->waitHook = std::move(hook); }

void HttpResponse::Close() {
  // The destructor calls this too, so a second call has to do nothing.
  if (!impl_ || impl_->closed) return;
  impl_->closed = true;
  // Closes the Conn itself and not the ClosableConn, so interrupted() stays false and later reads
  // report a closed body, not an interruption.
  if (impl_->conn) impl_->conn->Close();
}

// Touches only conn, which has its own lock and flag; this is what allows it to run beside a Read.
void HttpResponse::Interrupt() { impl_->interrupt(); }

namespace {

// Sends the request and reads the answer's header.
Error exchange(HttpResponse::Impl& impl, const boost::urls::url_view& u,
               Clock::time_point deadline) {
  http::request<http::empty_body> req(http::verb::get,
                                      u.encoded_target().empty() ? "/" : u.encoded_target(), 11);
  // Carries a port only when the URL spells one out, as in "example.com:8080".
  req.set(http::field::host, u.encoded_host_and_port());
  // Beast is used just to format the request; the bytes go out through our own Conn. With no body,
  // the header is the whole message.
  std::ostringstream text;
  text << req;
  const std::string bytes = text.str();
  IoResult w = impl.conn->Write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  if (w.err) return detail::SystemError(w.err);

  impl.conn->SetReadDeadline(deadline);
  boost::system::error_code ec;
  Error readErr;
  impl.buffer.readHeader(*impl.conn, impl.parser, ec, readErr);
  // Lifts the limit meant for the header, so that it does not cut off the body; Read sets its own.
  impl.conn->SetReadDeadline({});
  if (readErr.is(ErrorKind::kTimeout)) {
    return Error(ErrorKind::kTimeout, "http: awaiting response headers: i/o timeout");
  }
  // Nothing at all before the close is a clean end of the exchange, as Go reports it.
  if (isEOF(readErr))
    return impl.parser.got_some() || impl.buffer.size() > 0 ? ErrUnexpectedEOF() : ErrEOF();
  if (readErr) return detail::SystemError(readErr);
  if (ec) return detail::ErrorOf(ec, Format("malformed HTTP response: %s", ec.message()));
  return {};
}

// One request on a new connection.
Error getOnce(const boost::urls::url_view& u, std::unique_ptr<HttpResponse::Impl>& out,
              const HttpGetOptions& options) {
  // Every hop passes here, so a redirect to a scheme outside the HTTP family fails in the same way
  // as such a URL given by the caller.
  const Scheme* scheme = FindScheme(u.scheme());
  if (scheme == nullptr || scheme->family != SchemeFamily::kHttp) {
    return Errorf(ErrorKind::kUrl, "unsupported protocol scheme \"%s\"", std::string(u.scheme()));
  }
  const std::string host(u.host_address());
  if (host.empty()) return Error(ErrorKind::kUrl, "http: no Host in request URL");
  const bool secure = scheme->tls;
  const std::string port =
      u.has_port() ? std::string(u.port()) : std::to_string(scheme->defaultPort);
  // host has no brackets, as dialling and TLS take it; they are put back for messages, since "::1"
  // with port 8080 would otherwise read "::1:8080" and not "[::1]:8080".
  const std::string hostPort =
      u.host_type() == boost::urls::host_type::ipv6 ? "[" + host + "]:" + port : host + ":" + port;
  const Clock::time_point deadline = options.deadline;

  auto impl = std::make_unique<HttpResponse::Impl>();
  // Abortable from another thread until this returns (the guard goes before impl).
  detail::AbortableWhileOpening abortable(options.onAbortable,
                                          [p = impl.get()] { p->interrupt(); });

  // DialTcp reports lookup and connect failures through the same error. Whether kResolve was
  // reached tells them apart and picks the message below.
  bool resolved = false;
  DialOptions dial;
  dial.deadline = deadline;
  dial.onPhase = [&](Phase phase) {
    if (phase == Phase::kResolve) resolved = true;
    ReportPhase(options.onPhase, phase);
  };
  auto [tcp, dialErr] = DialTcp(host, port, dial);
  if (dialErr) {
    if (!resolved && dialErr.is(ErrorKind::kTimeout)) {
      return Errorf(ErrorKind::kTimeout, "dial tcp %s: lookup %s: i/o timeout", hostPort, host);
    }
    if (!resolved) return dialErr;  // "dial tcp: lookup HOST: no such host"
    if (dialErr.is(ErrorKind::kTimeout)) {
      return Errorf(ErrorKind::kTimeout, "dial tcp %s: i/o timeout", hostPort);
    }
    return Error(dialErr.kind(),
                 Format("dial tcp %s: %s", hostPort, detail::SystemError(dialErr).text()));
  }
  // While dialling, impl->conn is still empty, so an abort could only set the flag. Checking it
  // here saves starting a TLS handshake for a request already given up.
  if (impl->interrupted()) return Error(ErrorKind::kClosed, "http: request aborted");
  if (!secure) {
    impl->conn.set(std::move(tcp));
  } else {
    auto [tls, tlsErr] = ClientTls(std::move(tcp), host, deadline);
    if (tlsErr.is(ErrorKind::kTimeout)) {
      return Error(ErrorKind::kTimeout, "tls: handshake: i/o timeout");
    }
    if (tlsErr) return tlsErr;
    ReportPhase(options.onPhase, Phase::kTls);
    // An abort during the handshake found no connection to close; set notices the flag and closes
    // this one at once, so exchange fails and the check after it reports the abort.
    impl->conn.set(std::move(tls));
  }
  if (Error err = exchange(*impl, u, deadline)) {
    if (impl->interrupted()) return Error(ErrorKind::kClosed, "http: request aborted");
    return err;
  }
  ReportPhase(options.onPhase, Phase::kHandshake);
  // Moving the pointer leaves the Impl at the same address, so the abort handed out still points
  // to a live object until the guard withdraws it on return.
  out = std::move(impl);
  return {};
}

// Other 3xx answers, 304 for one, are final and go to the caller even when they carry a Location.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Error HttpGet(const std::string& url, std::unique_ptr<HttpResponse>& resp,
              const HttpGetOptions& options) {
  // Cleared first, so resp is null whenever an error is returned.
  resp.reset();
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Errorf(ErrorKind::kUrl, "parse \"%s\": %s", url, parsed.error().message());
  boost::urls::url current(*parsed);
  current.remove_fragment();
  // The URL and allocation calls below can throw; the handler turns that into a returned Error
  // like the other failures.
  try {
    for (int redirects = 0;; ++redirects) {
      std::unique_ptr<HttpResponse::Impl> impl;
      if (Error err = getOnce(current, impl, options)) {
        return Errorf("Get \"%s\": %s", std::string(current.buffer()), err);
      }
      const int status = int(impl->parser.get().result_int());
      auto location = impl->parser.get().find(http::field::location);
      // A redirect status without a Location has nowhere to go and is returned as the final
      // response.
      if (!isRedirect(status) || location == impl->parser.get().end()) {
        resp = std::make_unique<HttpResponse>(std::move(impl));
        return {};
      }
      auto ref = boost::urls::parse_uri_reference(location->value());
      if (!ref) {
        return Errorf(
            ErrorKind::kProtocol, "Get \"%s\": failed to parse Location header \"%s\": %s",
            std::string(current.buffer()), std::string(location->value()), ref.error().message());
      }
      boost::urls::url next;
      auto resolved = boost::urls::resolve(current, *ref, next);
      if (!resolved) {
        return Errorf(ErrorKind::kProtocol,
                      "Get \"%s\": failed to resolve Location header \"%s\": %s",
                      std::string(current.buffer()), std::string(location->value()),
                      resolved.error().message());
      }
      next.remove_fragment();
      // redirects counts those already followed: at 10 the answer in hand is the eleventh
      // redirect, and 11 > 10 stops it. At most eleven requests are therefore sent.
      if (redirects + 1 > kMaxRedirects) {
        return Errorf(ErrorKind::kProtocol, "Get \"%s\": stopped after %d redirects",
                      std::string(next.buffer()), kMaxRedirects);
      }
      current = next;
    }
  } catch (const std::exception& e) {
    return Errorf("Get \"%s\": %s", std::string(current.buffer()), e.what());
  }
}

}  // namespace pacelens::net
