#include "net/http_client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

#include "net/error_kind.h"
#include "net/run_until.h"
#include "net/tls.h"
#include "net/waiting_stream.h"
#include "utils/fiber.h"
#include "utils/format.h"
#include "utils/utils.h"

namespace pacelens::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Clock = std::chrono::steady_clock;

// The error of an operation that the deadline cut short.
const boost::system::error_code kTimedOut = asio::error::timed_out;

struct HttpResponse::Impl : ByteSource {
  static constexpr size_t kReadSize = 64 * 1024;

  asio::io_context ioc;
  std::unique_ptr<asio::ssl::context> tlsContext;
  // After the opening handshake the body is read with blocking reads on these (see
  // net/waiting_stream.h); the handshake runs on ioc.
  std::optional<detail::Waiting<tcp::socket>> plain;
  std::optional<asio::ssl::stream<detail::Waiting<tcp::socket>>> tls;
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  Clock::time_point readDeadline{};
  WaitHook waitHook;
  bool closed = false;
  // Abort: set by another thread; the operation in progress is cancelled on the
  // io_context's thread (cancelCurrent, under run), and no later one starts.
  std::atomic<bool> interrupted{false};
  std::function<void()> cancelCurrent;  // the cancel of the operation run is waiting for
  Error err;                            // sticky read error
  // On a fiber: the socket being connected, before plain or tls holds it, and the eventfd
  // an abort writes to end the fiber's wait between polls of ioc.
  tcp::socket* dialling = nullptr;
  int wakeFd = fiber::OnFiber() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  std::mutex socketMu;  // Close against interruptBody's shutdown

  Impl() {
    // A live stream has no end: no body limit. Headers stay small.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(64 * 1024);
    // Beast sizes each socket read by the buffer's free capacity (at least 512 bytes).
    // Body bytes leave the buffer at once, so without room set aside here it would
    // never grow and every read would fetch 512 bytes.
    buffer.reserve(kReadSize);
  }

  ~Impl() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  detail::Waiting<tcp::socket>& waiting() { return tls ? tls->next_layer() : *plain; }
  tcp::socket& socket() { return waiting(); }

  // What a fiber waits on while an operation is under way.
  detail::FiberWaitOn fiberWait() {
    return {[this] {
              tcp::socket* s = dialling ? dialling : (plain || tls) ? &socket() : nullptr;
              return s != nullptr && s->is_open() ? int(s->native_handle()) : -1;
            },
            short(dialling ? POLLOUT : POLLIN), wakeFd};
  }

  // Runs one asynchronous operation, started by start(handler), until it completes or
  // the deadline passes; then cancel() aborts it and the result is kTimedOut.
  template <typename Start, typename Cancel>
  boost::system::error_code run(Clock::time_point deadline, Start start, Cancel cancel) {
    if (interrupted) return asio::error::operation_aborted;
    boost::system::error_code result;
    bool done = false;
    bool expired = false;
    start([&](boost::system::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    cancelCurrent = [&] {
      if (!done) cancel();
    };
    ioc.restart();
    if (deadline != Clock::time_point{} && !detail::RunUntil(ioc, deadline, done, fiberWait())) {
      expired = true;
      cancel();
    }
    detail::RunAll(ioc, fiberWait());
    cancelCurrent = nullptr;
    if (interrupted) return asio::error::operation_aborted;
    return expired ? kTimedOut : result;
  }

  // Any thread, once the body is being read: ends the read in progress (its socket reads
  // the end at once) and all later ones.
  void interruptBody() {
    interrupted = true;
    std::lock_guard lk(socketMu);
    if (!closed) ::shutdown(socket().native_handle(), SHUT_RDWR);
  }

  // Any thread: ends the operation in progress, or the next one, and all later ones.
  void abort() {
    if (interrupted.exchange(true)) return;
    // Run on the io_context's thread: during the operation in progress, or at the start
    // of the next run when none is.
    asio::post(ioc, [this] {
      if (cancelCurrent) cancelCurrent();
    });
    if (wakeFd >= 0) {
      const uint64_t one = 1;
      (void)!::write(wakeFd, &one, sizeof one);
    }
  }

  void cancelSocket() {
    boost::system::error_code ignored;
    socket().cancel(ignored);
  }

  template <typename Stream>
  IoResult readFrom(Stream& stream, std::span<uint8_t> buf) {
    // Body bytes go straight into the caller's buffer; the parser keeps only what
    // arrived past them in its read buffer.
    while (true) {
      if (parser.is_done()) return {0, ErrEOF()};
      auto& body = parser.get().body();
      body.data = buf.data();
      body.size = buf.size();
      body.more = true;
      boost::system::error_code ec;
      // Bytes already in the read buffer are parsed without I/O. Only when the parser
      // needs more than the buffer holds does a read go to the socket (under the
      // deadline): small tags would otherwise arm a timer and wait on the reactor for
      // every read.
      if (buffer.size() > 0) {
        const size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == http::error::need_buffer) ec = {};
        const size_t n = buf.size() - body.size;
        if (n > 0) return {n, {}};
        if (!ec && used > 0) continue;  // a chunk header or trailer: parse on
        if (ec && ec != http::error::need_more) {
          err = detail::ErrorOf(ec);
          return {0, err};
        }
        ec = {};
      }
      if (waitHook) waitHook();
      if (interrupted) {
        ec = asio::error::operation_aborted;
      } else {
        // A blocking read that waits as the other transports do: one call when data is
        // there, no io_context to run for every tag.
        waiting().setDeadline(readDeadline);
        http::read_some(stream, buffer, parser, ec);
      }
      const size_t n = buf.size() - body.size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec == asio::ssl::error::stream_truncated && parser.need_eof()) {
        parser.put_eof(ec);  // a body delimited by the close of the connection
      }
      if (ec) {
        if (ec == kTimedOut) {
          err = Error(ErrorKind::kTimeout, "http: read body: i/o timeout");
        } else if (ec == http::error::partial_message || ec == asio::error::eof ||
                   ec == asio::ssl::error::stream_truncated) {
          err = ErrUnexpectedEOF();
        } else {
          err = detail::ErrorOf(ec);
        }
        return {n, n > 0 ? Error() : err};
      }
      if (n > 0) return {n, {}};
    }
  }

  IoResult Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    if (err) return {0, err};
    if (closed) return {0, Error(ErrorKind::kClosed, "http: read on closed response body")};
    if (interrupted) return {0, Error(ErrorKind::kClosed, "http: read interrupted")};
    return tls ? readFrom(*tls, buf) : readFrom(*plain, buf);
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
  if (!impl_) return;
  std::lock_guard lk(impl_->socketMu);
  if (impl_->closed) return;
  impl_->closed = true;
  boost::system::error_code ec;
  impl_->socket().shutdown(tcp::socket::shutdown_both, ec);
  impl_->socket().close(ec);
}

void HttpResponse::Interrupt() { impl_->interruptBody(); }

namespace {

template <typename Stream>
Error exchange(Stream& stream, HttpResponse::Impl& impl, const boost::urls::url_view& u,
               Clock::time_point deadline) {
  http::request<http::empty_body> req(http::verb::get,
                                      u.encoded_target().empty() ? "/" : u.encoded_target(), 11);
  req.set(http::field::host, u.encoded_host_and_port());
  auto cancel = [&] { impl.cancelSocket(); };
  boost::system::error_code ec = impl.run(
      deadline, [&](auto handler) { http::async_write(stream, req, std::move(handler)); }, cancel);
  if (ec == kTimedOut) return Error(ErrorKind::kTimeout, "http: sending the request: i/o timeout");
  if (ec) return detail::ErrorOf(ec);
  ec = impl.run(
      deadline,
      [&](auto handler) {
        http::async_read_header(stream, impl.buffer, impl.parser, std::move(handler));
      },
      cancel);
  if (ec == kTimedOut) {
    return Error(ErrorKind::kTimeout, "http: awaiting response headers: i/o timeout");
  }
  // Nothing at all before the close is a clean end of the exchange, as Go reports it.
  if (ec == http::error::end_of_stream) return ErrEOF();
  if (ec == asio::error::eof || ec == http::error::partial_message ||
      ec == asio::ssl::error::stream_truncated) {
    return ErrUnexpectedEOF();
  }
  if (ec) return detail::ErrorOf(ec, Format("malformed HTTP response: %s", ec.message()));
  return {};
}

// One request on a new connection.
Error getOnce(const boost::urls::url_view& u, std::unique_ptr<HttpResponse::Impl>& out,
              const HttpGetOptions& options) {
  const std::string scheme = ToLowerAscii(std::string(u.scheme()));
  if (scheme != "http" && scheme != "https") {
    return Errorf(ErrorKind::kUrl, "unsupported protocol scheme \"%s\"", std::string(u.scheme()));
  }
  const std::string host(u.host_address());
  if (host.empty()) return Error(ErrorKind::kUrl, "http: no Host in request URL");
  const bool secure = scheme == "https";
  const std::string port = u.has_port() ? std::string(u.port()) : (secure ? "443" : "80");
  const std::string hostPort =
      u.host_type() == boost::urls::host_type::ipv6 ? "[" + host + "]:" + port : host + ":" + port;
  const Clock::time_point deadline = options.deadline;

  auto impl = std::make_unique<HttpResponse::Impl>();
  // Abortable from another thread until this returns (the guard goes before impl).
  if (options.onAbortable) options.onAbortable([p = impl.get()] { p->abort(); });
  struct Disarm {
    const HttpGetOptions& options;
    ~Disarm() {
      if (options.onAbortable) options.onAbortable(nullptr);
    }
  } disarm{options};
  tcp::resolver resolver(impl->ioc);
  tcp::resolver::results_type endpoints;
  boost::system::error_code ec = impl->run(
      deadline,
      [&](auto handler) {
        resolver.async_resolve(host, port,
                               [&, handler](boost::system::error_code e, auto results) mutable {
                                 endpoints = results;
                                 handler(e);
                               });
      },
      [&] { resolver.cancel(); });
  if (ec == kTimedOut) {
    return Errorf(ErrorKind::kTimeout, "dial tcp %s: lookup %s: i/o timeout", hostPort, host);
  }
  if (ec) {
    return Errorf(ErrorKind::kDial, "dial tcp %s: lookup %s: %s", hostPort, host, ec.message());
  }
  ReportPhase(options.onPhase, Phase::kResolve);
  tcp::socket sock(impl->ioc);
  impl->dialling = &sock;
  ec = impl->run(
      deadline, [&](auto handler) { asio::async_connect(sock, endpoints, std::move(handler)); },
      [&] {
        boost::system::error_code ignored;
        sock.cancel(ignored);
      });
  impl->dialling = nullptr;
  if (ec == kTimedOut) return Errorf(ErrorKind::kTimeout, "dial tcp %s: i/o timeout", hostPort);
  if (ec) {
    const ErrorKind kind = detail::KindOf(ec);
    return Errorf(kind == ErrorKind::kOther ? ErrorKind::kDial : kind, "dial tcp %s: %s", hostPort,
                  ec.message());
  }
  ReportPhase(options.onPhase, Phase::kConnect);
  sock.set_option(tcp::no_delay(true), ec);

  if (!secure) {
    impl->plain.emplace(std::move(sock));
    impl->plain->setAbort(&impl->interrupted);
    if (Error err = exchange(*impl->plain, *impl, u, deadline)) return err;
  } else {
    if (Error err = detail::makeClientContext(impl->tlsContext)) return err;
    impl->tls.emplace(std::move(sock), *impl->tlsContext);
    impl->tls->next_layer().setAbort(&impl->interrupted);
    if (Error err = detail::prepareClient(impl->tls->native_handle(), host)) return err;
    ec = impl->run(
        deadline,
        [&](auto handler) {
          impl->tls->async_handshake(asio::ssl::stream_base::client, std::move(handler));
        },
        [&] { impl->cancelSocket(); });
    if (ec == kTimedOut) return Error(ErrorKind::kTimeout, "tls: handshake: i/o timeout");
    if (ec) return Error(ErrorKind::kTls, detail::handshakeError(impl->tls->native_handle(), ec));
    ReportPhase(options.onPhase, Phase::kTls);
    if (Error err = exchange(*impl->tls, *impl, u, deadline)) return err;
  }
  ReportPhase(options.onPhase, Phase::kHandshake);
  out = std::move(impl);
  return {};
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Error HttpGet(const std::string& url, std::unique_ptr<HttpResponse>& resp,
              const HttpGetOptions& options) {
  resp.reset();
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Errorf(ErrorKind::kUrl, "parse \"%s\": %s", url, parsed.error().message());
  boost::urls::url current(*parsed);
  current.remove_fragment();
  try {
    for (int redirects = 0;; ++redirects) {
      std::unique_ptr<HttpResponse::Impl> impl;
      if (Error err = getOnce(current, impl, options)) {
        return Errorf("Get \"%s\": %s", std::string(current.buffer()), err);
      }
      const int status = int(impl->parser.get().result_int());
      auto location = impl->parser.get().find(http::field::location);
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
