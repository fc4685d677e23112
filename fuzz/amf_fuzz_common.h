// Shared by the AMF fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/amf/amf.h"
#include "utils/io.h"

namespace pacelens::amf::fuzz {

// A session keeps one Decoder for its whole life, so the targets keep theirs across
// inputs too; it is renewed now and then so the tables, which only grow, stay small.
class SessionDecoder {
 public:
  Decoder& next() {
    if (++uses_ > kInputsPerDecoder) {
      dec_ = Decoder();
      uses_ = 1;
    }
    return dec_;
  }

 private:
  static constexpr int kInputsPerDecoder = 512;
  Decoder dec_;
  int uses_ = 0;
};

// The tables of a session-long Decoder grow from input to input by design, which
// libFuzzer's per-input leak check would take for a leak and answer with a full heap
// scan on every run. Targets with such a Decoder turn that check off; leaks of the
// codec itself are caught by the round-trip target, which keeps no state, and by the
// unit tests under LeakSanitizer.
inline void withoutPerInputLeakCheck(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char flag[] = "-detect_leaks=0";
  args.assign(*argv, *argv + *argc);
  args.push_back(flag);
  *argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  *argv = args.data();
}

// An in-memory sink that refuses writes past a limit, so that a value full of shared
// references cannot expand into an unbounded encoding.
class BoundedSink : public ByteSink {
 public:
  explicit BoundedSink(size_t limit) : limit_(limit) {}
  IoResult Write(std::span<const uint8_t> buf) override {
    if (data_.size() + buf.size() > limit_) return {0, Error("fuzz: output limit")};
    data_.insert(data_.end(), buf.begin(), buf.end());
    return {buf.size(), {}};
  }
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  size_t limit_;
  std::vector<uint8_t> data_;
};

}  // namespace pacelens::amf::fuzz
