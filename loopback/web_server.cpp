#include "loopback/web_server.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <deque>
#include <thread>

#include "loopback/tcp_server.h"
#include "loopback/tls_serve.h"

namespace pacelens::loopback {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

HttpReply Respond(int status, const std::string& body, const std::vector<std::string>& extra) {
  // The reason phrase is the fixed word Status: Respond(404, "no") starts with "HTTP/1.1 404
  // Status" and has a Content-Length of 2.
  std::string head = "HTTP/1.1 " + std::to_string(status) +
                     " Status\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& h : extra) head += h + "\r\n";
  head += "\r\n";
  return HttpReply{{head + body}};
}

HttpReply RespondChunked(const std::vector<std::string>& chunks) {
  HttpReply r;
  r.pieces.push_back(
      "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nTransfer-Encoding: chunked\r\n\r\n");
  char size[32];
  for (const auto& c : chunks) {
    // Chunk sizes are in hexadecimal: 26 bytes are announced as 1a. An empty string yields a
    // zero-size chunk, which ends the body for the client at that point.
    snprintf(size, sizeof size, "%zx\r\n", c.size());
    r.pieces.push_back(size + c + "\r\n");
  }
  r.pieces.push_back("0\r\n\r\n");
  return r;
}

struct HttpServer::Impl {
  HttpHandler handler;
  std::unique_ptr<asio::ssl::context> tls;
  mutable std::mutex mu;
  std::deque<std::string> targets;
  std::unique_ptr<TcpServer> server;

  template <typename Stream>
  void serve(Stream& stream, tcp::socket& sock) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(stream, buffer, req);
    const std::string target(req.target());
    {
      std::lock_guard lock(mu);
      if (targets.size() == kKeptTargets) targets.pop_front();
      targets.push_back(target);
    }
    HttpReply reply = handler(target);
    for (size_t i = 0; i < reply.pieces.size(); ++i) {
      if (i > 0 && reply.pause.count() > 0) std::this_thread::sleep_for(reply.pause);
      asio::write(stream, asio::buffer(reply.pieces[i]));
    }
    if (reply.more) {
      std::string piece;
      while (reply.more(piece)) asio::write(stream, asio::buffer(piece));
    }
    if (reply.holdOpen) TcpServer::drain(sock);
  }
};

HttpServer::HttpServer(HttpHandler handler, const TlsFiles* tls, uint16_t port) : impl_(new Impl) {
  impl_->handler = std::move(handler);
  impl_->tls = detail::ServerTlsContext(tls);
  Impl* impl = impl_.get();
  // TcpServer starts accepting inside its constructor, so handler and tls must already be set.
  impl_->server = std::make_unique<TcpServer>(
      [impl](tcp::socket& sock) {
        detail::ServePlainOrTls(sock, impl->tls.get(), true,
                                [impl](auto& stream, tcp::socket& s) { impl->serve(stream, s); });
      },
      port);
}

HttpServer::~HttpServer() { impl_->server->stop(); }
uint16_t HttpServer::port() const { return impl_->server->port(); }
std::vector<std::string> HttpServer::targets() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->targets.begin(), impl_->targets.end()};
}

}  // namespace pacelens::loopback
