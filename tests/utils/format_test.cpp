#include "utils/format.h"

#include <gtest/gtest.h>

namespace pacelens {
namespace {

TEST(Format, Verbs) {
  const std::vector<uint8_t> flags{0x1, 0xff, 0x10};
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {Format("a %s b", "x"), "a x b"},
      {Format("%d/%d", -5, uint32_t{4000000000u}), "-5/4000000000"},
      {Format("%v and %v", Error("boom"), 7), "boom and 7"},
      {Format("100%% %s", "done"), "100% done"},
      {Format("(%#v)", flags), "([]byte{0x1, 0xff, 0x10})"},
      {Format("%s %s", "one"), "one %!s(MISSING)"},
      {Format("x %s y"), "x %!s(MISSING) y"},
      // Wrapping: the inner text stands in place of the last %s.
      {Errorf("outer: %s", Errorf("middle: %s", Error("EOF"))).text(), "outer: middle: EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, NetworkTextIsNeverAFormat) { EXPECT_EQ(Format("%s", "50%d %s %"), "50%d %s %"); }

TEST(Error, EmptyIsSuccessAndEOFIsRecognisedByKind) {
  EXPECT_FALSE(Error());
  EXPECT_TRUE(Error(""));
  EXPECT_TRUE(isEOF(ErrEOF()));
  // The wording alone does not make the end of a stream.
  EXPECT_FALSE(isEOF(Error("EOF")));
  EXPECT_FALSE(isEOF(ErrUnexpectedEOF()));
  EXPECT_FALSE(isEOF(Error()));
}

TEST(Error, KindAndCodeSurviveWrapping) {
  struct Case {
    Error err;
    ErrorKind kind;
    int code;
    std::string text;
  } cases[] = {
      {Error(), ErrorKind::kOther, 0, ""},
      {Error("plain"), ErrorKind::kOther, 0, "plain"},
      {ErrEOF(), ErrorKind::kEOF, 0, "EOF"},
      {ErrUnexpectedEOF(), ErrorKind::kUnexpectedEOF, 0, "unexpected EOF"},
      {Errorf("handshake error:%s", ErrUnexpectedEOF()), ErrorKind::kUnexpectedEOF, 0,
       "handshake error:unexpected EOF"},
      {Errorf("a: %s", Errorf("b: %s", Error(ErrorKind::kHttpStatus, "404 Not Found", 404))),
       ErrorKind::kHttpStatus, 404, "a: b: 404 Not Found"},
      // The last Error argument gives the kind; texts and numbers do not count.
      {Errorf("%s then %s (%d)", Error(ErrorKind::kTls, "x"), Error(ErrorKind::kTimeout, "y"), 3),
       ErrorKind::kTimeout, 0, "x then y (3)"},
      {Errorf("%s", std::string("EOF")), ErrorKind::kOther, 0, "EOF"},
      // A wrapped end of stream ended a larger step part way.
      {Errorf("handshake error:%s", ErrEOF()), ErrorKind::kUnexpectedEOF, 0, "handshake error:EOF"},
      // Wrapped, the end is part way whatever the words around it: by kind, not text.
      {Errorf("%s", ErrEOF()), ErrorKind::kUnexpectedEOF, 0, "EOF"},
      {Errorf("%s", Error()), ErrorKind::kOther, 0, ""},
      {Errorf(ErrorKind::kRefused, "dial tcp %s: connect: %s", "h:1", "connection refused"),
       ErrorKind::kRefused, 0, "dial tcp h:1: connect: connection refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.kind(), c.kind) << c.text;
    EXPECT_EQ(c.err.code(), c.code) << c.text;
    EXPECT_EQ(c.err.text(), c.text);
  }
  EXPECT_STREQ(ErrorKindName(ErrorKind::kTimeout), "timeout");
  EXPECT_STREQ(ErrorKindName(ErrorKind::kHttpStatus), "http_status");
  EXPECT_STREQ(ErrorKindName(ErrorKind::kUnexpectedEOF), "unexpected_eof");
}

}  // namespace
}  // namespace pacelens
