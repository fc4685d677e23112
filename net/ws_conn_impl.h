// The WebSocket connection over either stream type (private to net/; included by the
// plain and TLS translation units only, which instantiate it once each).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>

#include "net/waiting_stream.h"
#include "net/ws_detail.h"
#include "utils/io.h"

namespace pacelens::net::detail {

template <typename Next>
class WsConnImpl : public WsConn {
 public:
  // Takes over the connected stream of state; extra goes to the next layer (TLS).
  template <typename... Extra>
  WsConnImpl(std::unique_ptr<WsDialState> state, Extra&&... extra)
      : state_(std::move(state)),
        ws_(std::move(*state_->tcp), std::forward<Extra>(extra)...),
        buffer_(state_->maxMessageSize) {
    // The moved-from stream goes now, while the io_context it was made on is alive.
    state_->tcp.reset();
    state_->closeNext = [this] {
      boost::system::error_code ignored;
      boost::beast::get_lowest_layer(ws_).socket().close(ignored);
    };
    state_->socketFd = [this] {
      auto& sock = boost::beast::get_lowest_layer(ws_).socket();
      return sock.is_open() ? int(sock.native_handle()) : -1;
    };
    boost::beast::get_lowest_layer(ws_).setAbort(&state_->aborted);
  }
  ~WsConnImpl() override {
    state_->disarm();
    state_->closeNext = nullptr;
    Close();
    state_->socketFd = nullptr;
    // A timed-out handshake can leave operations queued on the io_context; let them
    // finish while the stream they refer to is still alive.
    boost::beast::get_lowest_layer(ws_).expires_never();
    state_->settle();
  }

  boost::beast::websocket::stream<Next>& ws() { return ws_; }
  WsDialState& state() { return *state_; }

  // Async upgrade bounded by the dial deadline (the tcp_stream's expiry).
  Error upgrade() {
    namespace websocket = boost::beast::websocket;
    namespace http = boost::beast::http;
    ws_.read_message_max(state_->maxMessageSize);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
    boost::system::error_code result;
    boost::beast::get_lowest_layer(ws_).expires_at(state_->deadline);
    ws_.async_handshake(state_->hostHeader, state_->target,
                        [&](boost::system::error_code ec) { result = ec; });
    runAll(*state_);
    if (result) return dialError(result);
    // No time limit once open but the reader's own (SetReadDeadline).
    boost::beast::get_lowest_layer(ws_).expires_never();
    ReportPhase(state_->onPhase, Phase::kHandshake);
    return {};
  }

  Error NextReader(ByteSource*& reader) override {
    reader = nullptr;
    if (closed_) return Error(ErrorKind::kClosed, "websocket: use of closed network connection");
    if (err_) return err_;
    if (state_->aborted) {
      err_ = Error(ErrorKind::kClosed, "websocket: read interrupted");
      return err_;
    }
    buffer_.consume(buffer_.size());
    boost::system::error_code ec;
    // A blocking read that waits as the other transports do (net/waiting_stream.h): no
    // io_context to run for every message.
    boost::beast::get_lowest_layer(ws_).setDeadline(readDeadline_);
    ws_.read(buffer_, ec);
    if (ec == boost::asio::error::timed_out) {
      err_ = Error(ErrorKind::kTimeout, "websocket: read: i/o timeout");
      return err_;
    }
    if (ec == boost::asio::error::operation_aborted && state_->aborted) {
      err_ = Error(ErrorKind::kClosed, "websocket: read interrupted");
      return err_;
    }
    if (ec) {
      err_ = readError(ec, ws_.reason().code, std::string(ws_.reason().reason.c_str()),
                       state_->maxMessageSize);
      return err_;
    }
    auto data = buffer_.cdata();
    reader_.reset({static_cast<const uint8_t*>(data.data()), data.size()});
    reader = &reader_;
    return {};
  }

  void SetReadDeadline(std::chrono::steady_clock::time_point deadline) override {
    readDeadline_ = deadline;
  }

  // Any thread, once open: the read in progress sees the flag as its socket reads the end.
  void Interrupt() override {
    state_->aborted = true;
    std::lock_guard lk(socketMu_);
    if (!closed_)
      ::shutdown(boost::beast::get_lowest_layer(ws_).socket().native_handle(), SHUT_RDWR);
  }

  void Close() override {
    std::lock_guard lk(socketMu_);
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    auto& sock = boost::beast::get_lowest_layer(ws_).socket();
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

 private:
  std::unique_ptr<WsDialState> state_;  // the io_context outlives the stream below
  boost::beast::websocket::stream<Next> ws_;
  boost::beast::flat_buffer buffer_;
  MemoryReader reader_;
  Error err_;
  std::mutex socketMu_;  // Close against Interrupt's shutdown
  bool closed_ = false;  // under socketMu_
  std::chrono::steady_clock::time_point readDeadline_{};
};

}  // namespace pacelens::net::detail
