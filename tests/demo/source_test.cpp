// The source as pacelens plays it: every transport delivers the whole stream, tag for
// tag, and ends it so that the tool stops by itself.
#include "tools/pacelens-source/source.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/support/flv_fixture.h"
#include "tests/support/subprocess.h"

namespace pacelens::source {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::pacelensBinary;
using testing::runProgram;
using Clock = std::chrono::steady_clock;

std::unique_ptr<Source> start(std::shared_ptr<const Stream> stream, bool fast) {
  SourceOptions options;
  options.stream = std::move(stream);
  options.ports = {0, 0, 0, 0};
  options.fast = fast;
  auto [src, err] = Source::Start(std::move(options));
  EXPECT_FALSE(err) << err.text();
  return std::move(src);
}

// What the report must show for the stream: type, dts and size of every tag.
std::vector<test::TagInfo> expected(std::shared_ptr<const Stream> stream, bool audio = true) {
  std::vector<test::TagInfo> out;
  Stream::Cursor cursor(std::move(stream));
  Tag tag;
  while (cursor.next(tag)) {
    if (tag.type == 8 && !audio) continue;
    out.push_back({tag.type, tag.timestamp, uint32_t(tag.data.size())});
  }
  return out;
}

struct Transport {
  const char* name;
  std::string (Source::*url)() const;
  const char* label;
  const char* endLine;  // the tool's last line at the end of the stream
};
const Transport kTransports[] = {
    {"rtmp", &Source::rtmpUrl, "rtmp", "rtmp ReadMessage error, EOF"},
    {"http", &Source::httpUrl, "http/ws-flv", "http/ws-flv ReadMessage error,EOF"},
    {"ws", &Source::wsUrl, "http/ws-flv", "http/ws-flv ReadMessage error,"},
    {"kmp", &Source::kmpUrl, "kmp", "kmp ReadMessage error, "},
};

TEST(Source, EveryTransportDeliversTheWholeStreamAndEndsIt) {
  const auto stream = Stream::Generated(3);
  auto src = start(stream, true);
  ASSERT_TRUE(src);
  for (const Transport& t : kTransports) {
    for (bool audio : {true, false}) {
      std::vector<std::string> argv{pacelensBinary(), (src.get()->*t.url)()};
      if (!audio) argv.push_back("-an");
      auto r = runProgram(argv, seconds(30));
      EXPECT_FALSE(r.timedOut) << t.name;
      EXPECT_EQ(r.exitCode, 0) << t.name;
      EXPECT_EQ(test::ParseReport(r.err, t.label), expected(stream, audio)) << t.name << r.err;
      const auto errors = test::ErrorLines(r.err);
      ASSERT_EQ(errors.size(), 1u) << t.name << r.err;
      EXPECT_EQ(errors[0].substr(0, strlen(t.endLine)), t.endLine) << t.name;
    }
  }
}

TEST(Source, PacesInRealTimeAndServesPlayersAtOnce) {
  const auto stream = Stream::Generated(1.5);
  auto src = start(stream, false);
  ASSERT_TRUE(src);
  const auto begin = Clock::now();
  std::vector<std::future<testing::RunResult>> runs;
  for (const Transport& t : kTransports) {
    runs.push_back(std::async(std::launch::async, [&, url = (src.get()->*t.url)()] {
      return runProgram({pacelensBinary(), url}, seconds(30));
    }));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    auto r = runs[i].get();
    EXPECT_EQ(test::ParseReport(r.err, kTransports[i].label), expected(stream))
        << kTransports[i].name;
  }
  const auto took = Clock::now() - begin;
  EXPECT_GE(took, milliseconds(1400));  // the last tag is due at 1480 ms
  EXPECT_LT(took, seconds(10));
}

TEST(Source, StopEndsEveryPlayersEndlessStream) {
  auto src = start(Stream::Generated(0), false);
  ASSERT_TRUE(src);
  std::vector<std::future<testing::RunResult>> runs;
  for (const Transport& t : kTransports) {
    runs.push_back(std::async(std::launch::async, [&, url = (src.get()->*t.url)()] {
      return runProgram({pacelensBinary(), url}, seconds(30));
    }));
  }
  std::this_thread::sleep_for(milliseconds(1500));
  const auto stopAt = Clock::now();
  src->Stop();
  EXPECT_LT(Clock::now() - stopAt, seconds(3));
  for (size_t i = 0; i < runs.size(); ++i) {
    auto r = runs[i].get();
    const Transport& t = kTransports[i];
    EXPECT_LT(Clock::now() - stopAt, seconds(5)) << t.name << " ends when the source stops";
    EXPECT_GT(test::ParseReport(r.err, t.label).size(), 40u) << t.name;
    const auto errors = test::ErrorLines(r.err);
    ASSERT_EQ(errors.size(), 1u) << t.name << r.err;
    EXPECT_EQ(errors[0].substr(0, strlen(t.endLine)), t.endLine) << t.name;
  }
}

TEST(Source, APortInUseIsNamed) {
  auto first = start(Stream::Generated(1), true);
  ASSERT_TRUE(first);
  const Ports taken = first->ports();
  struct Case {
    Ports ports;
    std::string prefix;
  };
  const Case cases[] = {
      {{taken.rtmp, 0, 0, 0}, "rtmp port " + std::to_string(taken.rtmp) + ": "},
      {{0, taken.http, 0, 0}, "http port " + std::to_string(taken.http) + ": "},
      {{0, 0, taken.ws, 0}, "ws port " + std::to_string(taken.ws) + ": "},
      {{0, 0, 0, taken.kmp}, "kmp port " + std::to_string(taken.kmp) + ": "},
  };
  for (const Case& c : cases) {
    SourceOptions options;
    options.stream = Stream::Generated(1);
    options.ports = c.ports;
    auto [src, err] = Source::Start(std::move(options));
    EXPECT_EQ(src, nullptr);
    EXPECT_EQ(err.text().substr(0, c.prefix.size()), c.prefix) << err.text();
  }
}

}  // namespace
}  // namespace pacelens::source
