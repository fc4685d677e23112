// In-memory byte sources for parser tests: one that hands out at most `step` bytes a
// read (to grind parsers over every split), and a message source over a list of
// messages, as a WebSocket connection would give them.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <span>
#include <vector>

#include "net/message_source.h"
#include "utils/io.h"

namespace pacelens::test {

class SplitReader : public ByteSource {
 public:
  SplitReader(std::span<const uint8_t> data, size_t step) : data_(data), step_(step) {}
  IoResult Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    if (pos_ >= data_.size()) return {0, ErrEOF()};
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  size_t position() const { return pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t step_;
  size_t pos_ = 0;
};

// Gives the messages in order, then `end` (EOF-like close by default).
class MessageList : public net::MessageSource {
 public:
  explicit MessageList(std::vector<std::vector<uint8_t>> messages, Error end = Error("closed"))
      : messages_(messages.begin(), messages.end()), end_(std::move(end)) {}
  Error NextReader(ByteSource*& reader) override {
    if (messages_.empty()) return end_;
    current_ = std::move(messages_.front());
    messages_.pop_front();
    reader_.reset(current_);
    reader = &reader_;
    return {};
  }

 private:
  std::deque<std::vector<uint8_t>> messages_;
  Error end_;
  std::vector<uint8_t> current_;
  MemoryReader reader_;
};

}  // namespace pacelens::test
