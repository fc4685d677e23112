// Type-safe printf-style formatting with the verbs the system's texts use:
//   %s  text (an Error prints its message text)
//   %d  decimal integer
//   %v  an Error's text, a number in decimal, a text as is, a bool as true/false
//   %#v a byte sequence as {0x1, 0xff}
//   %%  a percent sign
// Arguments carry their type, so a text from the network passed as an argument is
// never read as a format.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "utils/error.h"

namespace pacelens {

class FormatArg {
 public:
  enum class Kind { kSigned, kUnsigned, kFloat, kBool, kText, kError, kBytes };

  template <std::integral T>
  requires(!std::same_as<T, bool>) FormatArg(T v) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kSigned;
      i_ = v;
    } else {
      kind_ = Kind::kUnsigned;
      u_ = v;
    }
  }
  FormatArg(bool v) : kind_(Kind::kBool), b_(v) {}                              // NOLINT
  FormatArg(double v) : kind_(Kind::kFloat), f_(v) {}                           // NOLINT
  FormatArg(float v) : kind_(Kind::kFloat), f_(v) {}                            // NOLINT
  FormatArg(std::string_view v) : kind_(Kind::kText), s_(v) {}                  // NOLINT
  FormatArg(const std::string& v) : kind_(Kind::kText), s_(v) {}                // NOLINT
  FormatArg(const char* v) : kind_(Kind::kText), s_(v) {}                       // NOLINT
  FormatArg(const Error& v) : kind_(Kind::kError), s_(v.text()) {}              // NOLINT
  FormatArg(std::span<const uint8_t> v) : kind_(Kind::kBytes), bytes_(v) {}     // NOLINT
  FormatArg(const std::vector<uint8_t>& v) : kind_(Kind::kBytes), bytes_(v) {}  // NOLINT

  void appendTo(std::string& out, char verb, bool sharp) const;

 private:
  Kind kind_;
  union {
    int64_t i_;
    uint64_t u_;
    double f_;
    bool b_;
  };
  std::string_view s_;
  std::span<const uint8_t> bytes_;
};

// Appends the formatted text to out.
void FormatTo(std::string& out, std::string_view format, std::span<const FormatArg> args);

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) == 0) {
    FormatTo(out, format, {});
  } else {
    const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
    FormatTo(out, format, list);
  }
  return out;
}

// An error whose text is the formatted message; wrapping an inner error means
// passing it as the argument of the last %s. The result keeps the kind and code of the
// last Error argument (kOther when there is none), except that a wrapped end of stream
// becomes an unexpected one: the larger step it ended stopped part way. (Code that
// passes the clean end on returns the error itself.)
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const Error* inner = nullptr;
  (
      [&](const auto& arg) {
        if constexpr (std::is_same_v<std::decay_t<decltype(arg)>, Error>) {
          if (arg) inner = &arg;
        }
      }(args),
      ...);
  std::string text = Format(format, args...);
  if (!inner) return Error(std::move(text));
  const ErrorKind kind = inner->is(ErrorKind::kEOF) ? ErrorKind::kUnexpectedEOF : inner->kind();
  return Error(kind, std::move(text), inner->code());
}

// An error of the given kind whose text is the formatted message.
template <typename... Args>
Error Errorf(ErrorKind kind, std::string_view format, const Args&... args) {
  return Error(kind, Format(format, args...));
}

}  // namespace pacelens
