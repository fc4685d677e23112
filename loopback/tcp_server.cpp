#include "loopback/tcp_server.h"

#include <sys/socket.h>
#include <unistd.h>

namespace pacelens::loopback {

using tcp = boost::asio::ip::tcp;

TcpServer::TcpServer(Handler handler, uint16_t port)
    : handler_(std::move(handler)), acceptor_(ioc_) {
  tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

TcpServer::~TcpServer() { stop(); }

void TcpServer::acceptLoop() {
  while (true) {
    auto sock = std::make_shared<tcp::socket>(ioc_);
    boost::system::error_code ec;
    acceptor_.accept(*sock, ec);
    std::lock_guard lock(mu_);
    if (stopping_ || ec) return;
    // stop() reaches the connection through a descriptor of its own for the same
    // socket: the handler's thread may close its socket object at any time (a WebSocket
    // teardown does), and its descriptor number may then be reused.
    const int watch = ::dup(sock->native_handle());
    if (watch >= 0) watches_.insert(watch);
    workers_.Start([this, sock, watch] {
      try {
        handler_(*sock);
      } catch (const std::exception&) {
        // A client may go away mid-reply; that ends only its own thread.
      }
      boost::system::error_code ignored;
      sock->shutdown(tcp::socket::shutdown_both, ignored);
      std::lock_guard lock(mu_);
      if (!stopping_ && watches_.erase(watch) > 0) ::close(watch);  // else stop() closes it
    });
  }
}

void TcpServer::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // shutdown(2) wakes a thread blocked in accept or read; close alone does not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    for (int fd : watches_) ::shutdown(fd, SHUT_RDWR);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  workers_.JoinAll();
  for (int fd : watches_) ::close(fd);
  watches_.clear();
  boost::system::error_code ec;
  acceptor_.close(ec);
}

void TcpServer::drain(tcp::socket& sock) {
  char buf[4096];
  boost::system::error_code ec;
  while (!ec) sock.read_some(boost::asio::buffer(buf), ec);
}

}  // namespace pacelens::loopback
