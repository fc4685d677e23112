/*
 * Turns a format text and a list of typed arguments into output appended to a string. FormatTo
 * walks the format, copies the plain runs and hands each verb to the next argument's appendTo,
 * which goes by the argument's own kind. A verb that doesn't fit the kind is therefore no error:
 * %d with a text prints the text.
 */
#include "utils/format.h"

#include <charconv>

namespace pacelens {

namespace {

void appendUnsigned(std::string& out, uint64_t v) {
  // 20 characters are the most a 64-bit integer needs, sign included, so to_chars can't run out of
  // room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void appendSigned(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void appendHexByte(std::string& out, uint8_t b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // No leading zero: 0x0a gives "a", 0xff gives "ff".
  if (b >= 16) out.push_back(kDigits[b >> 4]);
  out.push_back(kDigits[b & 15]);
}

}  // namespace

void FormatArg::appendTo(std::string& out, char verb, bool sharp) const {
  switch (kind_) {
    case Kind::kSigned:
      appendSigned(out, i_);
      return;
    case Kind::kUnsigned:
      appendUnsigned(out, u_);
      return;
    case Kind::kFloat: {
      char buf[64];
      auto res = std::to_chars(buf, buf + sizeof buf, f_);
      out.append(buf, res.ptr);
      return;
    }
    case Kind::kBool:
      out.append(b_ ? "true" : "false");
      return;
    case Kind::kText:
    case Kind::kError:
      out.append(s_);
      return;
    case Kind::kBytes:
      // The one place where verb and flag matter: bytes 1 and 255 give "[]byte{0x1, 0xff}" under
      // %#v and "[1 255]" under any other verb.
      if (sharp && verb == 'v') {
        out.append("[]byte{");
        for (size_t i = 0; i < bytes_.size(); ++i) {
          if (i) out.append(", ");
          out.append("0x");
          appendHexByte(out, bytes_[i]);
        }
        out.push_back('}');
      } else {
        out.push_back('[');
        for (size_t i = 0; i < bytes_.size(); ++i) {
          if (i) out.push_back(' ');
          appendUnsigned(out, bytes_[i]);
        }
        out.push_back(']');
      }
      return;
  }
}

void FormatTo(std::string& out, std::string_view format, std::span<const FormatArg> args) {
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    bool sharp = false;
    if (format[i] == '#') {
      sharp = true;
      if (++i >= format.size()) {
        out.append("%!(NOVERB)");
        break;
      }
    }
    char verb = format[i++];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // Too few arguments leave a mark in the text, such as "%!d(MISSING)", and formatting goes on.
    // Surplus arguments are ignored.
    if (next >= args.size()) {
      out.append("%!");
      out.push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    args[next++].appendTo(out, verb, sharp);
  }
}

}  // namespace pacelens
