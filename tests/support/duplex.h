// An in-memory duplex connection for session tests: two ends, what one end writes the
// other reads. Each end can cut reads short, fail its n-th read or write, and honours
// read deadlines, so protocol code meets the same faults as over a socket.
//
//   auto [client, server] = test::DuplexConn::Pair();
//   session.setConn(client);
//   server->Write(bytes);          // the session reads them
//   server->CloseWrite();          // then the session reads EOF
//   server->Drain();               // everything the session wrote so far
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "net/tcp_conn.h"

namespace pacelens::test {

class DuplexConn final : public net::Conn {
 public:
  struct Pipe;  // one direction
  static std::pair<std::shared_ptr<DuplexConn>, std::shared_ptr<DuplexConn>> Pair();

  IoResult Read(std::span<uint8_t> buf) override;
  IoResult Write(std::span<const uint8_t> buf) override;
  void SetReadDeadline(Clock::time_point deadline) override;
  // Both directions end: reads on either end see EOF once drained, writes fail.
  void Close() override;
  std::string RemoteAddr() const override { return "memory"; }

  // The peer reads EOF once it has read what this end wrote.
  void CloseWrite();
  // What the peer has written and this end has not read yet, without blocking.
  std::vector<uint8_t> Drain();
  // Waits until the peer has written at least n unread bytes (or the time is up).
  bool WaitFor(size_t n, std::chrono::milliseconds limit);

  // Faults of this end.
  void SetMaxRead(size_t n) { maxRead_ = n; }  // at most n bytes per Read
  void FailReadAt(int n, Error err) { failReadAt_ = n, readErr_ = std::move(err); }
  void FailWriteAt(int n, Error err) { failWriteAt_ = n, writeErr_ = std::move(err); }
  // Hands each written byte to the peer on its own, letting other threads' writes in
  // between: shows whether the writers serialise whole messages themselves.
  void SetSplitWrites(bool on) { splitWrites_ = on; }
  // Number of Write calls made on this end.
  int writes() const;

 private:
  std::shared_ptr<Pipe> in_, out_;
  mutable std::mutex mutex_;  // the fault counters
  size_t maxRead_ = 0;
  int reads_ = 0, writes_ = 0;
  int failReadAt_ = 0, failWriteAt_ = 0;
  Error readErr_, writeErr_;
  std::atomic<int64_t> deadlineNs_{0};
  std::atomic<bool> splitWrites_{false};
};

}  // namespace pacelens::test
