// The source as pacelens plays it: every transport delivers the whole stream, tag for
// tag, and ends it so that the tool stops by itself.
#include "tools/pacelens-source/source.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <regex>
#include <sstream>

#include "tests/support/flv_fixture.h"
#include "tests/support/process_resources.h"
#include "tests/support/subprocess.h"
#include "tests/support/timing.h"
#include "tools/pacelens/report.h"

namespace pacelens::source {
namespace {

using std::chrono::milliseconds;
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
      auto r = runProgram(argv, test::kHangGuard);
      EXPECT_FALSE(r.timedOut) << t.name;
      EXPECT_EQ(r.exitCode, 0) << t.name;
      EXPECT_EQ(test::ParseReport(r.err, t.label), expected(stream, audio)) << t.name << r.err;
      const auto errors = test::ErrorLines(r.err);
      ASSERT_EQ(errors.size(), 1u) << t.name << r.err;
      EXPECT_EQ(errors[0].substr(0, strlen(t.endLine)), t.endLine) << t.name;
    }
  }
}

// Every codec choice round trip over every transport: the report finds every keyframe at
// its time, gives each video frame its pts (dts plus the composition offset where the
// layout has one) and names and dumps both sequence headers.
TEST(Source, EveryCodecPlaysOverEveryTransport) {
  struct Choice {
    Codecs codecs;
    const char* videoName;
    const char* audioName;
    size_t offsetAt;  // where the composition offset is in a video body; 0: none
  } choices[] = {
      {{VideoCodec::kAvc, AudioCodec::kOpus}, "AVC", "OPUS", 2},
      {{VideoCodec::kHevc, AudioCodec::kAac}, "HEVC", "AAC", 5},
      {{VideoCodec::kAv1, AudioCodec::kOpus}, "AV1", "OPUS", 0},
  };
  const std::regex videoLine(
      "\\[D\\] [a-z/-]+ type=video pts=(\\d+) dts=(\\d+) size=\\d+( keyframe interval=\\d+)?\\x1b");
  for (const Choice& choice : choices) {
    const auto stream = Stream::Generated(2.5, choice.codecs);
    // The video frames as sent: pts, dts and whether each is a keyframe.
    std::vector<std::tuple<uint32_t, uint32_t, bool>> want;
    Stream::Cursor cursor(stream);
    Tag tag;
    std::vector<uint8_t> videoConfig, audioConfig;
    while (cursor.next(tag)) {
      const std::span<const uint8_t> d = tag.data;
      const bool enhanced = tag.type == 9 ? (d[0] & 0x80) != 0 : (d[0] >> 4) == 9;
      const bool sequenceStart = enhanced ? (d[0] & 0x0F) == 0 : d[1] == 0;
      if (tag.type == 9 && sequenceStart) {
        videoConfig.assign(d.begin() + 5, d.end());  // after 5 header bytes in both layouts
        want.emplace_back(0, 0, false);
        continue;
      }
      if (tag.type == 8 && sequenceStart) {
        audioConfig.assign(d.begin() + (enhanced ? 5 : 2), d.end());
        continue;
      }
      if (tag.type != 9) continue;
      int32_t offset = 0;
      if (choice.offsetAt) {
        const size_t at = choice.offsetAt;
        offset =
            int32_t(uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8) >>
            8;
      }
      want.emplace_back(tag.timestamp + uint32_t(offset), tag.timestamp, tag.timestamp % 2000 == 0);
    }
    ASSERT_FALSE(videoConfig.empty());
    ASSERT_FALSE(audioConfig.empty());
    auto src = start(stream, true);
    ASSERT_TRUE(src);
    for (const Transport& t : kTransports) {
      SCOPED_TRACE(std::string(choice.videoName) + "/" + choice.audioName + " over " + t.name);
      auto r = runProgram({pacelensBinary(), (src.get()->*t.url)()}, test::kHangGuard);
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(test::ParseReport(r.err, t.label), expected(stream));
      std::vector<std::tuple<uint32_t, uint32_t, bool>> got;
      for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), videoLine);
           it != std::sregex_iterator(); ++it) {
        got.emplace_back(uint32_t(std::stoul((*it)[1])), uint32_t(std::stoul((*it)[2])),
                         (*it)[3].matched);
      }
      EXPECT_EQ(got, want);
      EXPECT_NE(r.err.find(std::string("[D] ") + choice.videoName + " sequence header\n" +
                           hexDump(videoConfig) + "\33[0m"),
                std::string::npos);
      EXPECT_NE(r.err.find(std::string("[D] ") + choice.audioName + " sequence header\n" +
                           hexDump(audioConfig) + "\33[0m"),
                std::string::npos);
    }
  }
}

// With the probe mark, every video frame reaches a player over each transport with its
// counter and age: in order, none lost, sent (by this host's clock) before it arrived,
// and with the publisher's timestamps kept.
TEST(Source, ProbeMarkedFramesArriveWithTheirAgeOverEveryTransport) {
  const auto stream = Stream::Generated(2, {}, true);
  auto src = start(stream, false);
  ASSERT_TRUE(src);
  std::vector<std::future<testing::RunResult>> runs;
  for (const Transport& t : kTransports) {
    runs.push_back(std::async(std::launch::async, [&src, &t] {
      return runProgram({pacelensBinary(), "--json", (src.get()->*t.url)()}, test::kHangGuard);
    }));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(kTransports[i].name);
    const testing::RunResult r = runs[i].get();
    EXPECT_EQ(r.exitCode, 0);
    std::vector<uint64_t> seqs;
    std::optional<nlohmann::json> summary;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      ASSERT_TRUE(nlohmann::json::accept(line)) << line;
      const nlohmann::json j = nlohmann::json::parse(line);
      if (j["event"] == "summary") summary = j;
      if (j["event"] != "packet") continue;
      if (j["type"] != "video" || j["lag_ms"].is_null()) {
        EXPECT_FALSE(j.contains("seq")) << line;
        continue;
      }
      ASSERT_TRUE(j.contains("seq")) << line;
      seqs.push_back(j["seq"]);
      EXPECT_GE(j["e2e_ms"].get<double>(), 0) << line;
    }
    std::vector<uint64_t> want(50);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(seqs, want);
    ASSERT_TRUE(summary && summary->contains("e2e"));
    const nlohmann::json& e = (*summary)["e2e"];
    EXPECT_EQ(e["frames"], 50);
    EXPECT_EQ(e["lost"], 0);
    EXPECT_EQ(e["duplicated"], 0);
    EXPECT_EQ(e["reordered"], 0);
    EXPECT_EQ(e["dts_offset_ms"], 0);
    EXPECT_EQ(e["join_seq"], 0);
    EXPECT_GE(e["latency_ms"]["min"].get<double>(), 0);
    EXPECT_GE(e["latency_ms"]["p95"].get<double>(), e["latency_ms"]["p50"].get<double>());
  }
}

// Paced, the stream takes its own length to play: the last tag is due 1480 ms after the
// first. Only a lower bound: a busy machine makes the runs longer, never shorter. That
// the players are served at the same time shows in the endless stream below.
TEST(Source, PacesInRealTime) {
  const auto stream = Stream::Generated(1.5);
  auto src = start(stream, false);
  ASSERT_TRUE(src);
  const auto begin = Clock::now();
  std::vector<std::future<testing::RunResult>> runs;
  for (const Transport& t : kTransports) {
    runs.push_back(std::async(std::launch::async, [&, url = (src.get()->*t.url)()] {
      return runProgram({pacelensBinary(), url}, test::kHangGuard);
    }));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    auto r = runs[i].get();
    EXPECT_FALSE(r.timedOut) << kTransports[i].name;
    EXPECT_EQ(test::ParseReport(r.err, kTransports[i].label), expected(stream))
        << kTransports[i].name;
  }
  EXPECT_GE(Clock::now() - begin, milliseconds(1480));
}

// Four players of an endless stream at once: each plays a second of it (so none waits
// for another to end, which an endless stream never does), then Stop ends every one of
// them as the end of the stream, with the tags in order up to there.
TEST(Source, StopEndsEveryPlayersEndlessStream) {
  const auto stream = Stream::Generated(0);
  auto src = start(stream, false);
  ASSERT_TRUE(src);
  std::vector<std::unique_ptr<testing::RunningProgram>> players;
  for (const Transport& t : kTransports) {
    players.push_back(std::make_unique<testing::RunningProgram>(
        std::vector<std::string>{pacelensBinary(), (src.get()->*t.url)()}));
    ASSERT_TRUE(players.back()->started()) << t.name;
  }
  // Video frame 25 is the tag at one second.
  for (size_t i = 0; i < players.size(); ++i) {
    ASSERT_TRUE(players[i]->waitForErr(" dts=1000 size=", test::kHangGuard))
        << kTransports[i].name << " plays alongside the others";
  }
  // Stop itself waits a fixed moment for the players to read the end, then closes: it
  // must not wait for the stream, which never ends.
  auto stopped = std::async(std::launch::async, [&] { src->Stop(); });
  ASSERT_EQ(stopped.wait_for(test::kHangGuard), std::future_status::ready);
  for (size_t i = 0; i < players.size(); ++i) {
    const Transport& t = kTransports[i];
    auto r = players[i]->finish(test::kHangGuard);
    EXPECT_FALSE(r.timedOut) << t.name << " ends when the source stops";
    EXPECT_EQ(r.exitCode, 0) << t.name;
    // The tags received are the stream's first ones, at least up to the second waited for.
    const auto got = test::ParseReport(r.err, t.label);
    std::vector<test::TagInfo> want;
    Stream::Cursor cursor(stream);
    Tag tag;
    while (want.size() < got.size() && cursor.next(tag)) {
      want.push_back({tag.type, tag.timestamp, uint32_t(tag.data.size())});
    }
    EXPECT_EQ(got, want) << t.name;
    ASSERT_FALSE(got.empty()) << t.name;
    EXPECT_GE(got.back().timestamp, 1000u) << t.name;
    const auto errors = test::ErrorLines(r.err);
    ASSERT_EQ(errors.size(), 1u) << t.name << r.err;
    EXPECT_EQ(errors[0].substr(0, strlen(t.endLine)), t.endLine) << t.name;
  }
}

// Players that play a moment and go, over and over on every transport: the source keeps
// nothing of them, neither threads (a KMP session's sender and reader stayed blocked for
// good) nor the stacks of threads it never joined.
TEST(Source, PlayersThatEndedLeaveNothingBehind) {
  auto src = start(Stream::Generated(0), false);
  ASSERT_TRUE(src);
  auto playEach = [&] {
    for (const Transport& t : kTransports) {
      auto r =
          runProgram({pacelensBinary(), "--count", "5", (src.get()->*t.url)()}, test::kHangGuard);
      EXPECT_EQ(r.exitCode, 0) << t.name << r.err;
    }
  };
  playEach();
  ASSERT_TRUE(test::WaitForThreads(test::ThreadCount(), test::kHangGuard));
  const size_t threads = test::ThreadCount();
  const size_t mappings = test::MappingCount();
  constexpr size_t kRounds = 5;
  for (size_t i = 0; i < kRounds; i++) playEach();
  EXPECT_TRUE(test::WaitForThreads(threads, test::kHangGuard)) << test::ThreadCount();
  // An exited thread left unjoined keeps two mappings, its stack and its guard page.
  if (test::kMappingsShowUnjoinedThreads) {
    EXPECT_LT(test::MappingCount(), mappings + kRounds * std::size(kTransports))
        << "from " << mappings;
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
