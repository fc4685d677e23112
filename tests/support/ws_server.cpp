// The WebSocket test server: Beast's server side, plain and TLS.
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <sstream>

#include "tests/support/loopback_server.h"
#include "tests/support/web_server.h"

namespace pacelens::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Per-connection work and the state it shares. Connection threads only read script and tls, both
// set before the server starts, while upgrades and lastRequest change under mu.
struct WsTestServer::Impl {
  WsScript script;
  std::unique_ptr<asio::ssl::context> tls;
  mutable std::mutex mu;
  int upgrades = 0;
  std::string lastRequest;
  // Declared last, so it is destroyed first, while the fields its handler uses still exist.
  std::unique_ptr<detail::LoopbackServer> server;

  // next carries the HTTP and WebSocket bytes, either the socket itself or the TLS stream over it;
  // sock is always the raw socket, which drain() takes.
  template <typename Next>
  void serve(Next& next, tcp::socket& sock) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(next, buffer, req);
    {
      // Counted as soon as the request is read and before any answer, so a stalled handshake shows
      // in upgrades() too.
      std::ostringstream head;
      head << req.base();
      std::lock_guard lock(mu);
      ++upgrades;
      lastRequest = head.str();
    }
    if (script.stallHandshake) {
      detail::LoopbackServer::drain(sock);
      return;
    }
    websocket::stream<Next&> ws(next);
    // The request was already read from the wire, so it is handed over; accept() without it would
    // wait for a second one.
    ws.accept(req);
    // Applies to the writes that follow, scripted and live alike, so it must precede them.
    ws.binary(!script.text);
    for (const std::string& m : script.messages) ws.write(asio::buffer(m));
    if (script.stream) {
      WsScript::MessageSource source = script.stream();
      std::string m;
      while (source(m)) ws.write(asio::buffer(m));
    }
    switch (script.end) {
      case WsScript::End::kCloseFrame: {
        ws.close(websocket::close_reason(websocket::close_code::normal, "stream ended"));
        // Wait for the client's answer to the close (or its going away).
        beast::flat_buffer rest;
        // With an error code the read does not throw; the closed or broken connection sets it and
        // ends the loop.
        boost::system::error_code ec;
        while (!ec) ws.read(rest, ec);
        break;
      }
      case WsScript::End::kAbrupt:
        break;
      case WsScript::End::kHold:
        detail::LoopbackServer::drain(sock);
        break;
    }
  }
};

WsTestServer::WsTestServer(WsScript script, const TlsFiles* tls, uint16_t port) : impl_(new Impl) {
  impl_->script = std::move(script);
  if (tls != nullptr) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->serverCert);
    impl_->tls->use_private_key_file(tls->serverKey, asio::ssl::context::pem);
  }
  // The handler keeps a plain pointer to the heap object, so that object must outlive the server's
  // threads.
  Impl* impl = impl_.get();
  impl_->server = std::make_unique<detail::LoopbackServer>(
      [impl](tcp::socket& sock) {
        if (!impl->tls) {
          impl->serve(sock, sock);
          return;
        }
        asio::ssl::stream<tcp::socket&> stream(sock, *impl->tls);
        // Must complete before serve() reads, since the upgrade request arrives encrypted.
        stream.handshake(asio::ssl::stream_base::server);
        impl->serve(stream, sock);
      },
      port);
}

// Stops the server while the Impl its handler points to is still whole.
WsTestServer::~WsTestServer() { impl_->server->stop(); }
uint16_t WsTestServer::port() const { return impl_->server->port(); }
int WsTestServer::upgrades() const {
  std::lock_guard lock(impl_->mu);
  return impl_->upgrades;
}
std::string WsTestServer::lastRequest() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lastRequest;
}

}  // namespace pacelens::test
