// make demo's own run, shortened: the source starts, the tool plays it over every
// transport (and once with -an), each run ends by itself, the probe goes through the
// relay over every transport, and the script exits 0.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "tests/support/subprocess.h"

namespace pacelens {
namespace {

using testing::runProgram;

// The demo's sections: the text after each "== " heading, keyed by the heading.
std::vector<std::pair<std::string, std::string>> sections(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> s;
  size_t at = 0;
  while ((at = out.find("== ", at)) != std::string::npos) {
    const size_t eol = out.find('\n', at);
    // The search starts at the heading's own newline, so a heading directly followed by another
    // gets an empty text. Otherwise the text runs up to and including the newline before the next
    // heading: with eol 5 and next 20 it is characters 6 to 20. The last section takes the rest of
    // the output.
    const size_t next = out.find("\n== ", eol);
    s.emplace_back(out.substr(at + 3, eol - at - 3),
                   out.substr(eol + 1, next == std::string::npos ? next : next - eol));
    // Going on from the end of the heading line keeps the same heading from being found twice.
    at = eol;
  }
  return s;
}

size_t count(const std::string& text, const std::regex& re) {
  return size_t(
      std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

TEST(Demo, PlaysEveryTransportAndEndsByItself) {
  const std::string source = std::getenv("PACELENS_SOURCE_DIR");
  ::setenv("PACELENS_DEMO_SECONDS", "1", 1);
  ::setenv("PACELENS_DEMO_SOURCE_ARGS", "--rtmp-port 0 --http-port 0 --ws-port 0 --kmp-port 0", 1);
  // Port 0 lets the system pick free ports, so the run cannot collide with a server already on a
  // fixed one. The checks below therefore match the address but leave the port open.
  auto r = runProgram({"/bin/bash", source + "/scripts/demo"}, std::chrono::seconds(120));
  ASSERT_FALSE(r.timedOut) << r.out;
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");

  const auto parts = sections(r.out);
  // By index: 0 is the source, 1 to 5 its plays, 6 the AV1 and Opus source, 7 its play, 8 the
  // relay, 9 the probe and 10 the closing line. A section added to the script shifts the indexes
  // used below.
  ASSERT_EQ(parts.size(), 11u) << r.out;
  EXPECT_NE(parts[0].second.find("rtmp://127.0.0.1:"), std::string::npos) << parts[0].second;
  struct Run {
    const char* scheme;
    const char* label;
    bool audio;
  };
  // In the order the script plays them, since run i is compared with section i + 1. HTTP and
  // WebSocket share one log label, so only the scheme in the heading tells them apart.
  const Run runs[] = {{"rtmp", "rtmp", true},
                      {"http", "http/ws-flv", true},
                      {"ws", "http/ws-flv", true},
                      {"kmp", "kmp", true},
                      {"rtmp", "rtmp", false}};
  for (size_t i = 0; i < std::size(runs); ++i) {
    const Run& run = runs[i];
    const auto& [heading, text] = parts[i + 1];
    EXPECT_NE(heading.find(std::string("/pacelens ") + run.scheme + "://127.0.0.1:"),
              std::string::npos)
        << heading;
    EXPECT_EQ(heading.find(" -an") != std::string::npos, !run.audio) << heading;
    const std::string label = run.label;
    // One second of the stream: 25 video frames and 44 AAC frames, each after its
    // sequence header, and the metadata.
    EXPECT_EQ(count(text, std::regex("\\[D\\] " + label + " type=video pts=")), 26u) << text;
    // An AAC frame holds 1024 samples, so at 44100 Hz the 44th starts at 43 * 1024 / 44100 = 0.998
    // s, still inside the second. With the sequence header that makes 45, and none with -an.
    EXPECT_EQ(count(text, std::regex("\\[D\\] " + label + " type=audio pts=")),
              run.audio ? 45u : 0u)
        << heading;
    EXPECT_EQ(count(text, std::regex("\\[D\\] " + label + " type=metadata ")), 1u) << heading;
    EXPECT_EQ(count(text, std::regex("\\[D\\] AVC sequence header\n")), 1u) << heading;
    // One second holds a single keyframe, the first, which has no earlier one to measure from and
    // so reports 0.
    EXPECT_EQ(count(text, std::regex("keyframe interval=0")), 1u) << heading;
    // The tool logs the end of the stream as a read error, so one such line is the normal finish.
    // The slash and hyphen in the character class are there for http/ws-flv.
    EXPECT_EQ(count(text, std::regex("\\[E\\] [a-z/-]+ ReadMessage error")), 1u) << heading;
  }
  // The Enhanced RTMP run: AV1 and Opus, 50 Opus frames a second.
  EXPECT_NE(parts[6].first.find("--codec av1 --audio opus"), std::string::npos) << parts[6].first;
  EXPECT_NE(parts[6].second.find("AV1 640x360"), std::string::npos) << parts[6].second;
  const auto& [heading, text] = parts[7];
  EXPECT_NE(heading.find("/pacelens rtmp://127.0.0.1:"), std::string::npos) << heading;
  EXPECT_EQ(count(text, std::regex("\\[D\\] rtmp type=video pts=")), 26u) << text;
  // Opus frames last 20 ms, so one second gives 50, plus the sequence header.
  EXPECT_EQ(count(text, std::regex("\\[D\\] rtmp type=audio pts=")), 51u) << text;
  // The log follows the heading with a hex dump of the header, so its first bytes are checked too.
  // In the Opus pattern below, 4f 70 75 73 is the ASCII text "Opus".
  EXPECT_EQ(count(text, std::regex("\\[D\\] AV1 sequence header\n00000000  81 01 0c 00")), 1u)
      << text;
  EXPECT_EQ(count(text, std::regex("\\[D\\] OPUS sequence header\n00000000  4f 70 75 73")), 1u)
      << text;
  EXPECT_EQ(count(text, std::regex("type=video pts=0 dts=0 size=\\d+ keyframe interval=0")), 1u)
      << text;
  // The probe: the relay's four URLs, each played while the probe publishes into it.
  EXPECT_NE(parts[8].first.find("pacelens-source --relay"), std::string::npos) << parts[8].first;
  const auto& [probeHeading, probeText] = parts[9];
  for (const char* scheme : {"rtmp", "http", "ws", "kmp"}) {
    // The ports are known only at run time, so each URL is captured from the relay's output and
    // then looked for in the probe's command and log. The trailing class allows a suffix such as
    // .flv.
    const std::regex url(std::string("  (") + scheme +
                         "://127\\.0\\.0\\.1:[0-9]+/live/stream[.a-z]*)\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(parts[8].second, m, url)) << scheme << "\n" << parts[8].second;
    EXPECT_NE(probeHeading.find(" " + m[1].str()), std::string::npos) << probeHeading;
    EXPECT_NE(probeText.find("[I] play " + m[1].str() + ": limit reached"), std::string::npos)
        << probeText;
  }
  EXPECT_NE(probeHeading.find("/pacelens --publish rtmp://127.0.0.1:"), std::string::npos)
      << probeHeading;
  // The leading [1-9] rejects a publish that sent 0 tags.
  EXPECT_EQ(count(probeText, std::regex("\\[I\\] publish rtmp://[^ ]+: [1-9][0-9]* tags")), 1u)
      << probeText;
  EXPECT_NE(parts.back().first.find("done"), std::string::npos);
}

TEST(Demo, SourceExplainsItselfAndRefusesBadSettings) {
  const std::string source = std::string(std::getenv("PACELENS_BUILD_DIR")) + "/pacelens-source";
  auto help = runProgram({source, "--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* option : {"--rtmp-port", "--http-port", "--ws-port", "--kmp-port", "--duration",
                             "--fast", "--codec", "--audio", "PACELENS_KMP_DIGEST_PREFIX"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // An option with its value left out gets the same message as one with a bad value, as --kmp-port
  // and --audio show.
  const Case cases[] = {
      {{"--rtmp-port", "70000"}, "--rtmp-port needs a port number from 0 to 65535"},
      {{"--kmp-port"}, "--kmp-port needs a port number from 0 to 65535"},
      {{"--duration", "soon"}, "--duration needs a number of seconds"},
      {{"--loop"}, "unknown option --loop (see --help)"},
      {{"a.flv", "b.flv"}, "one FLV file only (see --help)"},
      {{"--codec", "vp9"}, "--codec needs avc, hevc or av1"},
      {{"--audio"}, "--audio needs aac or opus"},
      {{"--codec", "hevc", "a.flv"},
       "--codec and --audio apply to the generated stream, not to a file"},
      {{"/nonexistent/a.flv"}, "cannot read /nonexistent/a.flv: No such file or directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{source};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runProgram(argv, std::chrono::seconds(10));
    EXPECT_EQ(r.exitCode, 2) << c.err;
    // The whole of stderr is compared, so an extra warning or usage text would fail as well.
    EXPECT_EQ(r.err, "pacelens-source: " + c.err + "\n");
  }
  // The KMP key is checked before anything listens, and never echoed.
  ::setenv("PACELENS_KMP_DIGEST_PREFIX", "s3cr3t-key", 1);
  // The value set above has ten characters where five are required. It is unset right after the
  // run so that later tests in this process do not inherit it.
  auto r = runProgram({source, "--rtmp-port", "0"}, std::chrono::seconds(10));
  ::unsetenv("PACELENS_KMP_DIGEST_PREFIX");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("PACELENS_KMP_DIGEST_PREFIX must be exactly 5"), std::string::npos) << r.err;
  // Searching for only the start of the key also catches a message that shows it cut short.
  EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace pacelens
