#include "utils/log/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace pacelens::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setWriter([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    Release();
    setWriter(nullptr);
    level = 4;
  }
  // What the writer got, one entry per call.
  std::vector<std::string> lines_;
};

// The date and time header of the line logger: "2006/01/02 15:04:05 ".
const std::regex kHeader(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

std::string stripHeader(const std::string& line) {
  EXPECT_TRUE(std::regex_search(line, kHeader)) << line;
  return line.substr(20);
}

TEST_F(LogTest, TagsColoursAndLineEnds) {
  Error("url parse error, %s", "bad");
  Info("onStatus level=%s code=%s description=%s", "status", "NetStream.Play.Start", "ok");
  Debug("%s type=%s pts=%d dts=%d size=%d", "rtmp", "audio", 23u, 23u, 372u);
  Error("rtmp play %s error, %s\n", "rtmp://h/a/s", "EOF");
  Debug("AAC sequence header\n%s", "00000000  12 10  |..|\n");
  ASSERT_EQ(lines_.size(), 5u);
  EXPECT_EQ(stripHeader(lines_[0]), "\33[31m[E] url parse error, bad\33[0m\n");
  EXPECT_EQ(stripHeader(lines_[1]),
            "\33[34m[I] onStatus level=status code=NetStream.Play.Start description=ok\33[0m\n");
  EXPECT_EQ(stripHeader(lines_[2]), "\33[34m[D] rtmp type=audio pts=23 dts=23 size=372\33[0m\n");
  // A format ending in a line feed leaves the reset escape alone on the next line.
  EXPECT_EQ(stripHeader(lines_[3]), "\33[31m[E] rtmp play rtmp://h/a/s error, EOF\n\33[0m\n");
  // A multi-line message has one header, at its start.
  EXPECT_EQ(stripHeader(lines_[4]),
            "\33[34m[D] AAC sequence header\n00000000  12 10  |..|\n\33[0m\n");
}

TEST_F(LogTest, MessageTextIsNeverAFormat) {
  const std::string fromPeer = "encode failed: 100%s %d";
  Error("%s", fromPeer);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(stripHeader(lines_[0]), "\33[31m[E] encode failed: 100%s %d\33[0m\n");
}

TEST_F(LogTest, LevelThresholds) {
  struct Case {
    int8_t level;
    size_t lines;
  } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 3}};
  for (const auto& c : cases) {
    lines_.clear();
    level = c.level;
    Error("e");
    Info("i");
    Debug("d");
    EXPECT_EQ(lines_.size(), c.lines) << int(c.level);
  }
}

TEST_F(LogTest, LinesFromThreadsNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) Debug("thread %d line %d %s", t, i, std::string(200, 'x'));
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(lines_.size(), 2000u);
  const std::regex whole(R"(\x1b\[34m\[D\] thread \d line \d+ x{200}\x1b\[0m\n$)");
  for (const auto& line : lines_) ASSERT_TRUE(std::regex_match(stripHeader(line), whole)) << line;
}

TEST_F(LogTest, AThreadMuteDropsOnlyThatThreadsLinesWhileItLives) {
  {
    ThreadMute mute;
    { ThreadMute nested; }
    Error("dropped");
    std::thread other([] { Error("kept from another thread"); });
    other.join();
  }
  Error("kept after");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(stripHeader(lines_[0]), "\33[31m[E] kept from another thread\33[0m\n");
  EXPECT_EQ(stripHeader(lines_[1]), "\33[31m[E] kept after\33[0m\n");
}

// Held lines go out together, in order, at Flush and at Release; none is lost or split.
TEST_F(LogTest, HeldLinesGoOutInOneCallAtFlush) {
  Hold();
  Debug("one");
  Debug("two");
  EXPECT_TRUE(lines_.empty());
  Flush();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(stripHeader(lines_[0]).substr(0, 14), "\33[34m[D] one\33[");
  EXPECT_NE(lines_[0].find("\n"), lines_[0].size() - 1);  // both lines in the one call
  EXPECT_NE(lines_[0].find("[D] two\33[0m\n"), std::string::npos);
  Debug("three");
  Release();
  Debug("four");  // no longer held
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(stripHeader(lines_[1]), "\33[34m[D] three\33[0m\n");
  EXPECT_EQ(stripHeader(lines_[2]), "\33[34m[D] four\33[0m\n");
}

// Another thread's line is never held: it takes the held lines out with it, after them.
TEST_F(LogTest, LineFromAnotherThreadWritesHeldLinesFirst) {
  Hold();
  Debug("held");
  std::thread([] { Error("from the keep-alive"); }).join();
  ASSERT_EQ(lines_.size(), 1u);
  const std::string text = lines_[0];
  const size_t held = text.find("[D] held");
  const size_t other = text.find("[E] from the keep-alive");
  ASSERT_NE(held, std::string::npos);
  ASSERT_NE(other, std::string::npos);
  EXPECT_LT(held, other);
  Debug("after");
  EXPECT_EQ(lines_.size(), 1u);  // this thread still holds
}

// Held lines are bounded: past 64 KiB they go out without waiting for Flush.
TEST_F(LogTest, HeldLinesAreWrittenOnceTheyPass64KiB) {
  Hold();
  const std::string text(1000, 'x');
  for (int i = 0; i < 70; ++i) Debug("%s", text);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_GE(lines_[0].size(), 64u * 1024);
  EXPECT_LT(lines_[0].size(), 64u * 1024 + 1100);
  Flush();
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].size() + lines_[1].size(), 70 * (20 + 9 + 1000 + 4 + 1));
}

}  // namespace
}  // namespace pacelens::log
