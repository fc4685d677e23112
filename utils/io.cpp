#include "utils/io.h"

#include <algorithm>
#include <cstring>

namespace pacelens {

Error ReadFull(ByteSource& src, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    IoResult r = src.Read(buf.subspan(got));
    got += r.n;
    if (r.err) {
      // An error that comes with the last needed byte is dropped, since the buffer is full.
      if (got >= buf.size()) return {};
      if (isEOF(r.err)) return got == 0 ? ErrEOF() : ErrUnexpectedEOF();
      return r.err;
    }
    if (r.n == 0) return got == 0 ? ErrEOF() : ErrUnexpectedEOF();  // a source that stalls
  }
  return {};
}

IoResult MemoryReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  if (pos_ >= data_.size()) return {0, ErrEOF()};
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

Error MemoryReader::ReadByte(uint8_t& b) {
  if (pos_ >= data_.size()) return ErrEOF();
  b = data_[pos_++];
  return {};
}

Error MemoryReader::ReadView(size_t n, std::span<const uint8_t>& view) {
  size_t left = data_.size() - pos_;
  if (n > left) {
    view = {};
    // With 3 bytes left, asking for 5 gives ErrUnexpectedEOF and uses up the 3.
    Error err = (left == 0 && n > 0) ? ErrEOF() : ErrUnexpectedEOF();
    pos_ = data_.size();
    return err;
  }
  view = data_.subspan(pos_, n);
  pos_ += n;
  return {};
}

Error BufferedReader::fill() {
  if (pos_ != end_) return {};
  if (err_) return err_;
  IoResult r = src_.Read(buf_);
  pos_ = 0;
  end_ = r.n;
  if (end_ > 0) {
    if (r.err) err_ = r.err;
    return {};
  }
  Error err = r.err ? r.err : ErrEOF();
  if (!err.is(ErrorKind::kTimeout)) err_ = err;
  return err;
}

IoResult BufferedReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  if (pos_ == end_) {
    if (err_) return {0, err_};
    if (waitHook_) waitHook_();
    if (buf.size() >= buf_.size()) return src_.Read(buf);  // large read: skip the copy
    IoResult r = src_.Read(buf_);
    pos_ = 0;
    end_ = r.n;
    // Kept until the bytes that came with it are handed out; later reads then get it without
    // touching the source.
    if (r.err) err_ = r.err;
    if (end_ == 0) return {0, err_ ? err_ : ErrEOF()};
  }
  // May give less than asked: the source isn't read again while buffered bytes remain.
  size_t n = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), buf_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

}  // namespace pacelens
