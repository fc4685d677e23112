// Error values: an empty Error means success; otherwise it carries the message text
// that ends up in the tool's output, and the kind of failure, which is what code that
// decides on an error tests (never the wording). Copying is cheap (shared immutable
// state).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace pacelens {

// What kind of failure an error is. A plain text is kOther; wrapping an error keeps the
// kind of the inner one.
enum class ErrorKind {
  kOther,
  kEOF,            // the clean end of a byte source, text "EOF"
  kUnexpectedEOF,  // a fixed-size read that ended part way
  kTimeout,        // a deadline passed
  kDial,           // the name did not resolve, or the connection could not be made
  kRefused,        // the peer's host refused the connection
  kTls,            // TLS set-up, handshake or certificate verification
  kHttpStatus,     // an HTTP answer other than the one wanted; code() is the status
  kUrl,            // the URL does not parse, or names a scheme we do not play
  kProtocol,       // the peer sent something this end cannot accept
  kLimit,          // a limit of this end was passed (nesting depth, message size)
  kPeerClosed,     // the peer closed with a protocol message; code() is its code if any
  kReset,          // the connection broke: reset by the peer, broken pipe, abnormal close
  kClosed,         // this end closed the connection (use of a closed connection)
};

// The kind's name as the output shows it (a watch's reason, the metrics' reason label):
// "timeout", "http_status", "unexpected_eof".
const char* ErrorKindName(ErrorKind kind);
// The kind of a failed socket call's errno value (ECONNREFUSED is kRefused, ECONNRESET
// and EPIPE kReset, ETIMEDOUT kTimeout, unreachable networks kDial, others kOther).
ErrorKind ErrnoKind(int errnoValue);

class Error {
 public:
  Error() = default;
  // A plain text: kind kOther.
  explicit Error(std::string text) : Error(ErrorKind::kOther, std::move(text)) {}
  Error(ErrorKind kind, std::string text, int code = 0)
      : rep_(std::make_shared<const Rep>(Rep{std::move(text), kind, code})) {}

  // True when this holds an error.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }
  // The message text; empty for success.
  const std::string& text() const;
  // The kind; kOther for success too.
  ErrorKind kind() const { return rep_ ? rep_->kind : ErrorKind::kOther; }
  bool is(ErrorKind k) const { return rep_ && rep_->kind == k; }
  // A number that goes with the kind (HTTP status, WebSocket close code), else 0.
  int code() const { return rep_ ? rep_->code : 0; }

 private:
  struct Rep {
    std::string text;
    ErrorKind kind;
    int code;
  };
  std::shared_ptr<const Rep> rep_;
};

// The clean end of a byte source.
Error ErrEOF();
// A fixed-size read that ended part way.
Error ErrUnexpectedEOF();
// The end-of-stream error, recognised by its kind.
bool isEOF(const Error& err);

}  // namespace pacelens
