// Byte sources and sinks: the small interfaces every protocol layer reads from and
// writes to, so that protocol code runs the same over a socket, a TLS stream, a
// WebSocket message or a buffer in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "utils/error.h"

namespace pacelens {

// Called just before a read that may wait for its peer, so that whoever batches output
// can write it out first: nothing of a live stream's report waits for the next packet.
using WaitHook = std::function<void()>;

struct IoResult {
  size_t n = 0;
  Error err;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to buf.size() bytes. Returns at least one byte or an error; the clean
  // end of the source is ErrEOF().
  virtual IoResult Read(std::span<uint8_t> buf) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of buf, or fails.
  virtual IoResult Write(std::span<const uint8_t> buf) = 0;
};

// Fills buf completely. EOF before the first byte gives ErrEOF(); an end part way
// gives ErrUnexpectedEOF(); other errors pass through unchanged.
Error ReadFull(ByteSource& src, std::span<uint8_t> buf);

// Reads one message body (or any buffer) held in memory. Does not own the bytes.
class MemoryReader : public ByteSource {
 public:
  MemoryReader() = default;
  explicit MemoryReader(std::span<const uint8_t> data) : data_(data) {}

  IoResult Read(std::span<uint8_t> buf) override;
  // Reads one byte; ErrEOF() at the end.
  Error ReadByte(uint8_t& b);
  // Hands out a view of the next n bytes without copying (ErrEOF/ErrUnexpectedEOF as
  // ReadFull would).
  Error ReadView(size_t n, std::span<const uint8_t>& view);

  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  void reset(std::span<const uint8_t> data) {
    data_ = data;
    pos_ = 0;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// A growable in-memory sink.
class MemoryWriter : public ByteSink {
 public:
  IoResult Write(std::span<const uint8_t> buf) override {
    data_.insert(data_.end(), buf.begin(), buf.end());
    return {buf.size(), {}};
  }
  void WriteByte(uint8_t b) { data_.push_back(b); }
  std::vector<uint8_t>& data() { return data_; }
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
};

// Buffers reads from another source, 4096 bytes at a time by default. Large reads
// bypass the buffer once it is empty, so a big payload is copied only once.
class BufferedReader : public ByteSource {
 public:
  static constexpr size_t kDefaultSize = 4096;
  explicit BufferedReader(ByteSource& src, size_t size = kDefaultSize) : src_(src), buf_(size) {}

  IoResult Read(std::span<uint8_t> buf) override;
  // Bytes held but not yet handed out.
  size_t buffered() const { return end_ - pos_; }
  // Waits until at least one byte is held, reading the source once when none is: for a
  // caller that must not begin a message it cannot finish by a deadline. A time-out of
  // that read is not kept as the reader's error, so reading can go on after it.
  Error fill();
  // Called before each read of the underlying source (which may wait): only when what
  // the buffer holds is used up.
  void setWaitHook(WaitHook hook) { waitHook_ = std::move(hook); }

 private:
  ByteSource& src_;
  WaitHook waitHook_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  Error err_;  // sticky error of the underlying source, reported once buffered bytes are out
};

}  // namespace pacelens
