// The loopback WebSocket server: Beast's server side, plain and TLS.
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <sstream>

#include "loopback/tcp_server.h"
#include "loopback/tls_serve.h"
#include "loopback/web_server.h"
#include "net/tcp_conn.h"

namespace pacelens::loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Each connection runs serve on its own thread against this one object. mu guards upgrades and
// lastRequest; script and tls are filled in before the server is created, and the connections only
// read them.
struct WsServer::Impl {
  WsScript script;
  std::unique_ptr<asio::ssl::context> tls;
  mutable std::mutex mu;
  int upgrades = 0;
  std::string lastRequest;
  std::unique_ptr<TcpServer> server;

  template <typename Next>
  void serve(Next& next, tcp::socket& sock) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(next, buffer, req);
    {
      std::ostringstream head;
      head << req.base();
      // Counted before the stall check, so a handshake that is never answered still shows in
      // upgrades. The header text is built outside the lock.
      std::lock_guard lock(mu);
      ++upgrades;
      lastRequest = head.str();
    }
    if (script.stallHandshake) {
      TcpServer::drain(sock);
      return;
    }
    // ws only refers to next, so the stream stays the caller's. The upgrade request has already
    // been read off the connection, which is why accept is given req instead of reading one
    // itself.
    websocket::stream<Next&> ws(next);
    ws.accept(req);
    ws.binary(!script.text);
    for (const std::string& m : script.messages) ws.write(asio::buffer(m));
    if (script.streamFor || script.stream) {
      const ClientGone gone = [&sock] { return net::PeerGone(sock.native_handle()); };
      WsScript::MessageSource source =
          script.streamFor ? script.streamFor(std::string(req.target()), gone) : script.stream();
      std::string m;
      while (source(m)) ws.write(asio::buffer(m));
    }
    switch (script.end) {
      case WsScript::End::kCloseFrame: {
        ws.close(websocket::close_reason(websocket::close_code::normal, "stream ended"));
        // Wait for the client's answer to the close (or its going away).
        beast::flat_buffer rest;
        // With an error_code the end of the connection stops the loop; the overload without one
        // would throw here.
        boost::system::error_code ec;
        while (!ec) ws.read(rest, ec);
        break;
      }
      case WsScript::End::kAbrupt:
        break;
      case WsScript::End::kHold:
        TcpServer::drain(sock);
        break;
    }
  }
};

WsServer::WsServer(WsScript script, const TlsFiles* tls, uint16_t port) : impl_(new Impl) {
  impl_->script = std::move(script);
  impl_->tls = detail::ServerTlsContext(tls);
  // The handler keeps a plain pointer to Impl, which works only because the destructor stops the
  // server before any of Impl is destroyed.
  Impl* impl = impl_.get();
  impl_->server = std::make_unique<TcpServer>(
      [impl](tcp::socket& sock) {
        // The script decides how the WebSocket ends; TLS adds no close_notify of its own.
        detail::ServePlainOrTls(sock, impl->tls.get(), false,
                                [impl](auto& stream, tcp::socket& s) { impl->serve(stream, s); });
      },
      port);
}

// Must come before impl_ is released: connection threads still use the script, the mutex and the
// counters.
WsServer::~WsServer() { impl_->server->stop(); }
uint16_t WsServer::port() const { return impl_->server->port(); }
int WsServer::upgrades() const {
  std::lock_guard lock(impl_->mu);
  return impl_->upgrades;
}
std::string WsServer::lastRequest() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lastRequest;
}

}  // namespace pacelens::loopback
