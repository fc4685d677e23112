/*
 * Turns error kinds into fixed output names and errno values into kinds, and hands out the two
 * end-of-input errors, whose texts are built once and shared by the copies.
 */
#include "utils/error.h"

#include <cerrno>

namespace pacelens {

const char* ErrorKindName(ErrorKind kind) {
  // There is no default label, so a compiler that checks enum switches can warn of a kind left
  // out; the return after the switch serves values outside the enum.
  switch (kind) {
    case ErrorKind::kOther:
      return "other";
    case ErrorKind::kEOF:
      return "eof";
    case ErrorKind::kUnexpectedEOF:
      return "unexpected_eof";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kDial:
      return "dial";
    case ErrorKind::kRefused:
      return "refused";
    case ErrorKind::kTls:
      return "tls";
    case ErrorKind::kHttpStatus:
      return "http_status";
    case ErrorKind::kUrl:
      return "url";
    case ErrorKind::kProtocol:
      return "protocol";
    case ErrorKind::kLimit:
      return "limit";
    case ErrorKind::kPeerClosed:
      return "peer_closed";
    case ErrorKind::kReset:
      return "reset";
    case ErrorKind::kClosed:
      return "closed";
  }
  return "other";
}

ErrorKind ErrnoKind(int errnoValue) {
  switch (errnoValue) {
    case ECONNREFUSED:
      return ErrorKind::kRefused;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
      return ErrorKind::kReset;
    case ETIMEDOUT:
      return ErrorKind::kTimeout;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EADDRNOTAVAIL:
    case EHOSTDOWN:
    case ENETDOWN:
      return ErrorKind::kDial;
    default:
      return ErrorKind::kOther;
  }
}

const std::string& Error::text() const {
  // text returns a reference, so success needs a string that outlives the call.
  static const std::string empty;
  return rep_ ? rep_->text : empty;
}

Error ErrEOF() {
  static const Error err(ErrorKind::kEOF, "EOF");
  return err;
}

Error ErrUnexpectedEOF() {
  static const Error err(ErrorKind::kUnexpectedEOF, "unexpected EOF");
  return err;
}

// kUnexpectedEOF does not count, nor does success: is tests rep_ before the kind.
bool isEOF(const Error& err) { return err.is(ErrorKind::kEOF); }

}  // namespace pacelens
