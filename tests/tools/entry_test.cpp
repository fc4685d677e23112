// The built binary as a user runs it: exact standard error (date/time stripped) and
// exit status 0 on every path.
#include <gtest/gtest.h>

#include "tests/support/subprocess.h"

namespace pacelens {
namespace {

using testing::pacelensBinary;
using testing::runProgram;
using testing::stripLogHeaders;

const std::string kBanner = "pacelens v0.1.4 live stream timing inspector\r\n";

std::string errorLine(const std::string& text) { return "\33[31m[E] " + text + "\33[0m\n"; }

TEST(Entry, NoArgumentPrintsTheFourUsageLinesWithoutBanner) {
  auto r = runProgram({pacelensBinary()});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(stripLogHeaders(r.err),
            errorLine("pacelens rtmp|kmp|http|ws://serverip/live/stream(.flv)") +
                errorLine("pacelens rtmp|kmp|http|ws://serverip/live/stream(.flv) -an") +
                errorLine("or") +
                errorLine("pacelens rtmp|kmp|http|ws://serverip/live/stream(.flv) -vn"));
}

TEST(Entry, UnknownSchemeEndsSilentlyAfterTheBanner) {
  for (const char* url : {"rtmps://127.0.0.1/live/s", "srt://127.0.0.1:9000", "plain-text"}) {
    auto r = runProgram({pacelensBinary(), url, "-an", "extra"});
    EXPECT_EQ(r.exitCode, 0) << url;
    EXPECT_EQ(r.err, kBanner) << url;
  }
}

TEST(Entry, BadUrlIsReportedAfterTheBanner) {
  for (const char* url : {"%zz", "rtmp://[::1/live"}) {
    auto r = runProgram({pacelensBinary(), url});
    EXPECT_EQ(r.exitCode, 0);
    const std::string err = stripLogHeaders(r.err);
    const std::string want = kBanner + "\33[31m[E] url parse error, parse \"" + url + "\": ";
    EXPECT_EQ(err.substr(0, want.size()), want) << err;
    EXPECT_EQ(err.substr(err.size() - 5), "\33[0m\n");
  }
}

TEST(Entry, UrlWithEmptyQueryAndFragmentDoesNotCrash) {
  // Boost.URL 1.81 crashes when iterating the params of such a URL.
  auto r = runProgram({pacelensBinary(), "rtmps://h/live/s?#f"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, kBanner);
}

TEST(Entry, HelpPrintsTheUsageAndVersionTheBanner) {
  const std::string usage =
      errorLine("pacelens rtmp|kmp|http|ws://serverip/live/stream(.flv)") +
      errorLine("pacelens rtmp|kmp|http|ws://serverip/live/stream(.flv) -an") + errorLine("or") +
      errorLine("pacelens rtmp|kmp|http|ws://serverip/live/stream(.flv) -vn");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-h"}, usage},
      {{"--help"}, usage},
      {{"--help", "-an"}, usage},
      {{"--version"}, kBanner},
      {{"--version", "rtmp://127.0.0.1:1/live/s"}, kBanner},
      // Only the exact words count; anything else is still a URL without a scheme.
      {{"-help"}, kBanner},
      {{"--HELP"}, kBanner},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{pacelensBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runProgram(argv);
    EXPECT_EQ(r.exitCode, 0) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(stripLogHeaders(r.err), c.err) << c.args[0];
  }
}

}  // namespace
}  // namespace pacelens
