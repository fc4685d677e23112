#include "utils/error.h"

namespace pacelens {

const std::string& Error::text() const {
  static const std::string empty;
  return text_ ? *text_ : empty;
}

Error ErrEOF() {
  static const Error err("EOF");
  return err;
}

Error ErrUnexpectedEOF() {
  static const Error err("unexpected EOF");
  return err;
}

bool isEOF(const Error& err) { return err && err.text() == "EOF"; }

}  // namespace pacelens
