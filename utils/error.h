// Error values: an empty Error means success; otherwise it carries the message text
// that ends up in the tool's output. Copying is cheap (shared immutable text).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace pacelens {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

  // True when this holds an error.
  explicit operator bool() const { return text_ != nullptr; }
  bool ok() const { return text_ == nullptr; }
  // The message text; empty for success.
  const std::string& text() const;

  friend bool operator==(const Error& a, const Error& b) {
    if (!a.text_ || !b.text_) return a.text_ == b.text_;
    return *a.text_ == *b.text_;
  }

 private:
  std::shared_ptr<const std::string> text_;
};

// The clean end of a byte source.
Error ErrEOF();
// A fixed-size read that ended part way.
Error ErrUnexpectedEOF();
// The end-of-stream error is recognised by its text, as peers of the codecs expect.
bool isEOF(const Error& err);

}  // namespace pacelens
