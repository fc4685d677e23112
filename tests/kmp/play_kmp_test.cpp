// The tool's kmp branch end to end: build/pacelens against the loopback KMP server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "loopback/kmp_server.h"
#include "tests/support/subprocess.h"
#include "utils/format.h"

namespace pacelens {
namespace {

using namespace std::chrono_literals;
using loopback::KmpServer;
using ::testing::HasSubstr;
using ::testing::Not;

// Log headers are stripped from the whole text before it is split, so each element is a bare
// message. A newline at the end adds no empty element, because getline fails once nothing is left.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(testing::stripLogHeaders(text));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

testing::RunResult play(const std::string& url) {
  return testing::runProgram({testing::pacelensBinary(), url}, 20s);
}

// The 30 has to be the same in generatedFrames and in GenerateKmpTags, since the expected lines
// are computed from the generator and not written out.
TEST(PlayKmp, ReportsEveryTagUntilTheStreamEnds) {
  KmpServer server({.generatedFrames = 30});
  ASSERT_FALSE(server.Start());
  auto r = play("kmp://127.0.0.1:" + std::to_string(server.port()) + "/live/stream");
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  std::vector<std::string> want;
  for (const flv::Tag& t : loopback::GenerateKmpTags(30)) {
    const char* type = t.type == 8 ? "audio" : t.type == 9 ? "video" : "metadata";
    // The timestamp is passed twice because pts and dts are both expected to equal it.
    want.push_back(
        Format("kmp type=%s pts=%d dts=%d size=%d", type, t.timestamp, t.timestamp, t.data.size()));
  }
  std::vector<std::string> got;
  for (const std::string& line : lines(r.err)) {
    if (line.find("kmp type=") != std::string::npos) {
      // Keyframe lines carry the interval after the common part.
      size_t at = line.find("kmp type=");
      // Cutting at the match drops whatever precedes the message on its line, such as a colour
      // sequence.
      std::string rest = line.substr(at);
      size_t key = rest.find(" keyframe");
      if (key != std::string::npos) rest.resize(key);
      // Cuts at the ANSI reset sequence. On a line without one, find gives npos and substr keeps
      // the whole rest.
      got.push_back(rest.substr(0, rest.find("\33[0m")));
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_THAT(r.err, HasSubstr("kmp ReadMessage error, EOF"));
  // The server may record the closing frame only after the program has exited, so this waits up to
  // 5s. The size test comes first so that s[0] is not touched while there is no session.
  ASSERT_TRUE(server.WaitFor([](auto& s) { return s.size() == 1 && s[0].closingFrame; }, 5s));
  EXPECT_TRUE(server.sessions()[0].digestOk);
}

TEST(PlayKmp, ConnectFailuresAreReported) {
  KmpServer error({.reply = loopback::KmpReply::kError, .errorText = "stream not found"});
  ASSERT_FALSE(error.Start());
  struct Case {
    std::string url;
    std::string line;
  } cases[] = {
      {"kmps://127.0.0.1/live/stream", "kmp play error, only KMP protocol is supported"},
      {"kmp://127.0.0.1:" + std::to_string(error.port()) + "/live/stream",
       "kmp play error, stream not found"},
  };
  for (const Case& c : cases) {
    auto r = play(c.url);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, HasSubstr(c.line)) << c.url;
    // A refused connection must stop at the play error; a ReadMessage line would mean the tool
    // went on to read the stream.
    EXPECT_THAT(r.err, Not(HasSubstr("ReadMessage"))) << c.url;
  }
}

// The variable is changed in this process before each run, so every play() must directly follow
// the setenv meant for it.
TEST(PlayKmp, DigestPrefixFromTheEnvironment) {
  KmpServer server({.digestPrefix = "s3cr7", .generatedFrames = 2});
  ASSERT_FALSE(server.Start());
  const std::string url = "kmp://127.0.0.1:" + std::to_string(server.port()) + "/live/stream";

  ::setenv("PACELENS_KMP_DIGEST_PREFIX", "s3cr7toolong", 1);
  auto refused = play(url);
  ::setenv("PACELENS_KMP_DIGEST_PREFIX", "wrong", 1);
  // This value is wrong but has exactly five characters, so it passes the length check and the
  // refusal has to come from the server.
  auto mismatched = play(url);
  ::setenv("PACELENS_KMP_DIGEST_PREFIX", "s3cr7", 1);
  auto matching = play(url);
  ::unsetenv("PACELENS_KMP_DIGEST_PREFIX");

  EXPECT_THAT(refused.err,
              HasSubstr("kmp play error, PACELENS_KMP_DIGEST_PREFIX must be exactly 5 printable "
                        "ASCII characters"));
  EXPECT_THAT(mismatched.err, HasSubstr("kmp play error, bad digest"));
  EXPECT_THAT(matching.err, HasSubstr("kmp ReadMessage error, EOF"));
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(mismatched.exitCode, 1);
  EXPECT_EQ(matching.exitCode, 0);
  for (const auto* r : {&refused, &mismatched, &matching}) {
    // The value in the refused run begins with the server's prefix, so this one search covers both
    // the refused and the matching run.
    EXPECT_THAT(r->err, Not(HasSubstr("s3cr7"))) << "the key was logged";
    EXPECT_THAT(r->err, Not(HasSubstr("wrong"))) << "the key was logged";
  }
  // The refused run never reached the server.
  auto sessions = server.sessions();
  // Sessions are indexed below, so a wrong count has to end the test here. Index 0 is the
  // mismatched run and index 1 the matching one.
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_FALSE(sessions[0].digestOk);
  EXPECT_TRUE(sessions[1].digestOk);
}

}  // namespace
}  // namespace pacelens
