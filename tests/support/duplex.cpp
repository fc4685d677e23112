/*
 * Joins two connection ends through a pair of locked byte queues, each being one end's output and
 * the other's input. Writers append under the queue's mutex and notify, and a blocked reader wakes
 * on data, closure or its deadline. Fault counters belong to one end and sit under a separate
 * mutex, which is released before a pipe is locked, so a waiting read doesn't hold up that end's
 * writes.
 */
#include "tests/support/duplex.h"

#include <algorithm>
#include <thread>

namespace pacelens::test {

struct DuplexConn::Pipe {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<uint8_t> data;
  bool closed = false;
};

std::pair<std::shared_ptr<DuplexConn>, std::shared_ptr<DuplexConn>> DuplexConn::Pair() {
  auto a = std::make_shared<DuplexConn>();
  auto b = std::make_shared<DuplexConn>();
  auto ab = std::make_shared<Pipe>();
  auto ba = std::make_shared<Pipe>();
  a->out_ = ab;
  b->in_ = ab;
  b->out_ = ba;
  a->in_ = ba;
  return {a, b};
}

IoResult DuplexConn::Read(std::span<uint8_t> buf) {
  // An empty read returns before the counter, so it can't use up the read chosen to fail.
  if (buf.empty()) return {};
  size_t limit = buf.size();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counting starts at 1, so the default failReadAt_ of 0 matches no call.
    if (++reads_ == failReadAt_) return {0, readErr_};
    if (maxRead_ > 0) limit = std::min(limit, maxRead_);
  }
  // The deadline is sampled once: changing it doesn't affect a read already waiting. Zero means no
  // deadline, and one already past wins even over queued data.
  const int64_t deadline = deadlineNs_.load();
  if (deadline != 0 && Clock::now().time_since_epoch().count() >= deadline) {
    return {0, Error(ErrorKind::kTimeout, "read memory: i/o timeout")};
  }
  std::unique_lock<std::mutex> lock(in_->mutex);
  auto ready = [&] { return !in_->data.empty() || in_->closed; };
  if (deadline == 0) {
    in_->cv.wait(lock, ready);
  } else {
    Clock::time_point until{Clock::duration(deadline)};
    if (!in_->cv.wait_until(lock, until, ready))
      return {0, Error(ErrorKind::kTimeout, "read memory: i/o timeout")};
  }
  // The wait ended with nothing queued, so the pipe is closed. Bytes written before the close are
  // thus delivered ahead of EOF.
  if (in_->data.empty()) return {0, ErrEOF()};
  const size_t n = std::min(limit, in_->data.size());
  std::copy_n(in_->data.begin(), n, buf.begin());
  in_->data.erase(in_->data.begin(), in_->data.begin() + static_cast<std::ptrdiff_t>(n));
  return {n, {}};
}

IoResult DuplexConn::Write(std::span<const uint8_t> buf) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (++writes_ == failWriteAt_) return {0, writeErr_};
  }
  if (splitWrites_) {
    for (size_t i = 0; i < buf.size(); ++i) {
      {
        std::lock_guard<std::mutex> lock(out_->mutex);
        // Reports i, the bytes already handed over before the peer closed.
        if (out_->closed) return {i, Error("write memory: broken pipe")};
        out_->data.push_back(buf[i]);
        out_->cv.notify_all();
      }
      std::this_thread::yield();
    }
    return {buf.size(), {}};
  }
  std::lock_guard<std::mutex> lock(out_->mutex);
  if (out_->closed) return {0, Error("write memory: broken pipe")};
  out_->data.insert(out_->data.end(), buf.begin(), buf.end());
  out_->cv.notify_all();
  return {buf.size(), {}};
}

void DuplexConn::SetReadDeadline(Clock::time_point deadline) {
  deadlineNs_.store(deadline.time_since_epoch().count());
}

void DuplexConn::CloseWrite() {
  std::lock_guard<std::mutex> lock(out_->mutex);
  out_->closed = true;
  out_->cv.notify_all();
}

void DuplexConn::Close() {
  // CloseWrite releases its lock before in_ is locked, so two ends closing at once can't deadlock.
  CloseWrite();
  std::lock_guard<std::mutex> lock(in_->mutex);
  in_->closed = true;
  in_->cv.notify_all();
}

std::vector<uint8_t> DuplexConn::Drain() {
  std::lock_guard<std::mutex> lock(in_->mutex);
  std::vector<uint8_t> out(in_->data.begin(), in_->data.end());
  in_->data.clear();
  return out;
}

bool DuplexConn::WaitFor(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(in_->mutex);
  // Closure also ends the wait, hence the second size check: with n = 10, 4 bytes queued and the
  // pipe closed, this returns false at once.
  return in_->cv.wait_for(lock, limit, [&] { return in_->data.size() >= n || in_->closed; }) &&
         in_->data.size() >= n;
}

int DuplexConn::writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

}  // namespace pacelens::test
