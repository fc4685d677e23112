// A TCP listener on 127.0.0.1 that runs a handler per connection on its own thread
// (the base of the HTTP and WebSocket servers), joined as it ends. Stopping shuts down the
// listener and every connection still open, which wakes any blocked read, then joins all
// threads.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "loopback/workers.h"

namespace pacelens::loopback {

class TcpServer {
 public:
  using Handler = std::function<void(boost::asio::ip::tcp::socket&)>;
  // port 0: a free port.
  explicit TcpServer(Handler handler, uint16_t port = 0);
  ~TcpServer();
  uint16_t port() const { return port_; }
  boost::asio::io_context& ioc() { return ioc_; }
  void stop();

  // Blocks until the peer closes or the server stops.
  static void drain(boost::asio::ip::tcp::socket& sock);

 private:
  void acceptLoop();

  Handler handler_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread acceptThread_;
  std::mutex mu_;
  bool stopping_ = false;
  std::set<int> watches_;  // a dup of each open connection's descriptor, for stop()
  Workers workers_;
};

}  // namespace pacelens::loopback
