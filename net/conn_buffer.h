// The read side of the HTTP and WebSocket clients (private to net/): bytes read from a
// Conn into one buffer, from which Beast's HTTP parser (which does no I/O) and our
// WebSocket frame reader take what they need. What they leave stays for the next step:
// the bytes after a 101 answer are the first WebSocket frames.
#pragma once

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "net/tcp_conn.h"
#include "utils/io.h"

namespace pacelens::net::detail {

class ConnBuffer {
 public:
  explicit ConnBuffer(size_t capacity) : data_(capacity) {}

  std::span<const uint8_t> pending() const { return {data_.data() + pos_, end_ - pos_}; }
  size_t size() const { return end_ - pos_; }
  void consume(size_t n) {
    pos_ += n;
    if (pos_ == end_) pos_ = end_ = 0;
  }

  // Reads at least one more byte from conn (the clean end: ErrEOF). Moves what is held
  // to the front first when the free space at the end is short; grows only past
  // capacity when want (the bytes needed in one piece) asks for it.
  Error fill(Conn& conn, size_t want = 0) {
    if (want > data_.size()) data_.resize(want);
    if (data_.size() - end_ < data_.size() / 4 || (want > 0 && data_.size() - pos_ < want)) {
      std::memmove(data_.data(), data_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ == data_.size()) data_.resize(data_.size() * 2);
    IoResult r = conn.Read({data_.data() + end_, data_.size() - end_});
    end_ += r.n;
    if (r.n > 0) return {};
    return r.err ? r.err : ErrEOF();
  }

  // Feeds parser until its header is complete. Gives a Beast error (a malformed answer)
  // or the connection's error, whichever ended it.
  template <typename Parser>
  void readHeader(Conn& conn, Parser& parser, boost::system::error_code& ec, Error& connErr) {
    ec = {};
    connErr = {};
    while (!parser.is_header_done()) {
      if (size() > 0) {
        const size_t used =
            parser.put(boost::asio::const_buffer(pending().data(), pending().size()), ec);
        consume(used);
        if (ec == boost::beast::http::error::need_more) {
          ec = {};
        } else if (ec) {
          return;
        } else if (used > 0) {
          continue;
        }
      }
      if (Error err = fill(conn)) {
        connErr = err;
        return;
      }
    }
  }

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// A connection that another thread may close at any time, even before it is there: a
// close ends a read or write parked on it (or the next one) and every later one.
class ClosableConn {
 public:
  // Takes c; closes it at once when a close came first.
  void set(std::unique_ptr<Conn> c) {
    std::lock_guard lk(mu_);
    conn_ = std::move(c);
    if (closed_) conn_->Close();
  }
  // Any thread, any number of times.
  void close() {
    closed_ = true;
    std::lock_guard lk(mu_);
    if (conn_) conn_->Close();
  }
  // Hands the connection over to be wrapped (in TLS); a close until set is called again
  // takes effect then.
  std::unique_ptr<Conn> release() {
    std::lock_guard lk(mu_);
    return std::move(conn_);
  }
  bool closed() const { return closed_.load(); }
  // The owner's: set, and not closed under it (a Conn's Close leaves it usable).
  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }

 private:
  std::mutex mu_;  // conn_ being set, against a close from another thread
  std::unique_ptr<Conn> conn_;
  std::atomic<bool> closed_{false};
};

// Hands the caller an abort for the connection being opened (options.onAbortable) and
// takes it back when the opening returns, whichever way: after that the connection
// belongs to the response or the WebSocket, which have their own Interrupt.
class AbortableWhileOpening {
 public:
  using Hook = std::function<void(std::function<void()> abort)>;
  AbortableWhileOpening(const Hook& hook, std::function<void()> abort) : hook_(hook) {
    if (hook_) hook_(std::move(abort));
  }
  ~AbortableWhileOpening() {
    if (hook_) hook_(nullptr);
  }
  AbortableWhileOpening(const AbortableWhileOpening&) = delete;
  AbortableWhileOpening& operator=(const AbortableWhileOpening&) = delete;

 private:
  const Hook& hook_;
};

}  // namespace pacelens::net::detail
