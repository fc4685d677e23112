// Plain or TLS serving over one accepted socket, shared by the HTTP and WebSocket
// servers (private to loopback/).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>

#include "loopback/web_server.h"

namespace pacelens::loopback::detail {

// The server context for the certificate chain and key; none for plain serving.
inline std::unique_ptr<boost::asio::ssl::context> ServerTlsContext(const TlsFiles* tls) {
  if (tls == nullptr) return nullptr;
  namespace ssl = boost::asio::ssl;
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  context->use_certificate_chain_file(tls->serverCert);
  context->use_private_key_file(tls->serverKey, ssl::context::pem);
  return context;
}

// Calls serve(stream, sock) with the socket itself, or with a TLS stream over it after
// the server handshake. closeNotify ends TLS with a close_notify; without it the
// connection just ends, as an abrupt server would.
template <typename Serve>
void ServePlainOrTls(boost::asio::ip::tcp::socket& sock, boost::asio::ssl::context* tls,
                     bool closeNotify, Serve&& serve) {
  if (tls == nullptr) {
    serve(sock, sock);
    return;
  }
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream(sock, *tls);
  stream.handshake(boost::asio::ssl::stream_base::server);
  serve(stream, sock);
  if (closeNotify) {
    boost::system::error_code ec;
    stream.shutdown(ec);
  }
}

}  // namespace pacelens::loopback::detail
