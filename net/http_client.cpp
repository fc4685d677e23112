#include "net/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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
#include <limits>
#include <optional>

#include "net/error_kind.h"
#include "net/tls.h"
#include "utils/format.h"
#include "utils/utils.h"

namespace pacelens::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpResponse::Impl : ByteSource {
  static constexpr size_t kReadSize = 64 * 1024;

  asio::io_context ioc;
  std::unique_ptr<asio::ssl::context> tlsContext;
  std::optional<tcp::socket> plain;
  std::optional<asio::ssl::stream<tcp::socket>> tls;
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  bool closed = false;
  Error err;  // sticky read error

  Impl() {
    // A live stream has no end: no body limit. Headers stay small.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(64 * 1024);
    // Beast sizes each socket read by the buffer's free capacity (at least 512 bytes).
    // Body bytes leave the buffer at once, so without room set aside here it would
    // never grow and every read would fetch 512 bytes.
    buffer.reserve(kReadSize);
  }

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }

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
      http::read_some(stream, buffer, parser, ec);
      const size_t n = buf.size() - body.size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec == asio::ssl::error::stream_truncated && parser.need_eof()) {
        parser.put_eof(ec);  // a body delimited by the close of the connection
      }
      if (ec) {
        if (ec == http::error::partial_message || ec == asio::error::eof ||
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
    return tls ? readFrom(*tls, buf) : readFrom(*plain, buf);
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::~HttpResponse() { Close(); }

int HttpResponse::StatusCode() const { return int(impl_->parser.get().result_int()); }
ByteSource& HttpResponse::Body() { return *impl_; }

void HttpResponse::Close() {
  if (!impl_ || impl_->closed) return;
  impl_->closed = true;
  boost::system::error_code ec;
  impl_->socket().shutdown(tcp::socket::shutdown_both, ec);
  impl_->socket().close(ec);
}

namespace {

template <typename Stream>
Error exchange(Stream& stream, HttpResponse::Impl& impl, const boost::urls::url_view& u) {
  http::request<http::empty_body> req(http::verb::get,
                                      u.encoded_target().empty() ? "/" : u.encoded_target(), 11);
  req.set(http::field::host, u.encoded_host_and_port());
  boost::system::error_code ec;
  http::write(stream, req, ec);
  if (ec) return detail::ErrorOf(ec);
  http::read_header(stream, impl.buffer, impl.parser, ec);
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
Error getOnce(const boost::urls::url_view& u, std::unique_ptr<HttpResponse::Impl>& out) {
  const std::string scheme = ToLowerAscii(std::string(u.scheme()));
  if (scheme != "http" && scheme != "https") {
    return Errorf(ErrorKind::kUrl, "unsupported protocol scheme \"%s\"", std::string(u.scheme()));
  }
  const std::string host(u.host_address());
  if (host.empty()) return Error(ErrorKind::kUrl, "http: no Host in request URL");
  const bool secure = scheme == "https";
  const std::string port = u.has_port() ? std::string(u.port()) : (secure ? "443" : "80");

  auto impl = std::make_unique<HttpResponse::Impl>();
  boost::system::error_code ec;
  tcp::resolver resolver(impl->ioc);
  auto endpoints = resolver.resolve(host, port, ec);
  const std::string hostPort =
      u.host_type() == boost::urls::host_type::ipv6 ? "[" + host + "]:" + port : host + ":" + port;
  if (ec)
    return Errorf(ErrorKind::kDial, "dial tcp %s: lookup %s: %s", hostPort, host, ec.message());
  tcp::socket sock(impl->ioc);
  asio::connect(sock, endpoints, ec);
  if (ec) {
    const ErrorKind kind = detail::KindOf(ec);
    return Errorf(kind == ErrorKind::kOther ? ErrorKind::kDial : kind, "dial tcp %s: %s", hostPort,
                  ec.message());
  }
  sock.set_option(tcp::no_delay(true), ec);

  if (!secure) {
    impl->plain.emplace(std::move(sock));
    if (Error err = exchange(*impl->plain, *impl, u)) return err;
  } else {
    if (Error err = detail::makeClientContext(impl->tlsContext)) return err;
    impl->tls.emplace(std::move(sock), *impl->tlsContext);
    if (Error err = detail::prepareClient(impl->tls->native_handle(), host)) return err;
    impl->tls->handshake(asio::ssl::stream_base::client, ec);
    if (ec) return Error(ErrorKind::kTls, detail::handshakeError(impl->tls->native_handle(), ec));
    if (Error err = exchange(*impl->tls, *impl, u)) return err;
  }
  out = std::move(impl);
  return {};
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Error HttpGet(const std::string& url, std::unique_ptr<HttpResponse>& resp) {
  resp.reset();
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Errorf(ErrorKind::kUrl, "parse \"%s\": %s", url, parsed.error().message());
  boost::urls::url current(*parsed);
  current.remove_fragment();
  try {
    for (int redirects = 0;; ++redirects) {
      std::unique_ptr<HttpResponse::Impl> impl;
      if (Error err = getOnce(current, impl)) {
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
