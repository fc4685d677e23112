// The JSON lines of pacelens --publish, parsed back by the stream they name: each play's
// lines, and the publisher's start and summary (the lines with "role":"publish"); and a
// probe run that ends when its plays have what the test needs.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/peer_process.h"
#include "tests/support/subprocess.h"
#include "tests/support/timing.h"

namespace pacelens::test {

struct ProbeLines {
  std::vector<nlohmann::json> all;
  std::map<std::string, std::vector<nlohmann::json>> byStream;  // the plays' lines
  std::vector<nlohmann::json> publisher;                        // the publisher's

  // The last line of url's play: its summary.
  const nlohmann::json& summaryOf(const std::string& url) const { return byStream.at(url).back(); }
};

// Every line must parse and name its stream.
inline ProbeLines ParseProbeLines(const std::string& out) {
  ProbeLines l;
  std::istringstream in(out);
  std::string text;
  while (std::getline(in, text)) {
    EXPECT_TRUE(nlohmann::json::accept(text)) << text;
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    EXPECT_TRUE(j.contains("stream")) << text;
    if (j.value("role", "") == "publish") {
      l.publisher.push_back(j);
    } else {
      l.byStream[j.value("stream", "")].push_back(j);
    }
    l.all.push_back(std::move(j));
  }
  return l;
}

inline std::vector<nlohmann::json> EventsOf(const std::vector<nlohmann::json>& lines,
                                            const std::string& name) {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& j : lines) {
    if (j["event"] == name) out.push_back(j);
  }
  return out;
}

// What every real peer must show of a probe play on the loopback: marked frames, none
// lost, and a delay far below a second.
inline void ExpectCleanProbePlay(const ProbeLines& lines, const std::string& url) {
  SCOPED_TRACE(url);
  ASSERT_TRUE(lines.byStream.count(url)) << "no lines of " << url;
  const nlohmann::json& s = lines.summaryOf(url);
  ASSERT_EQ(s["event"], "summary");
  const nlohmann::json& e = s["e2e"];
  ASSERT_TRUE(e.is_object()) << s;
  EXPECT_GT(e["frames"].get<int64_t>(), 0) << e;
  EXPECT_EQ(e["lost"], 0) << e;
  EXPECT_LT(e["latency_ms"]["p50"].get<double>(), 1000) << e;
  std::printf("%s: %s frames, %s lost, e2e ms %s\n", url.c_str(), e["frames"].dump().c_str(),
              e["lost"].dump().c_str(), e["latency_ms"].dump().c_str());
}

// The count of a stream's e2e histogram on a metrics page, 0 while it has none.
inline double E2eSamples(const std::string& page, const std::string& stream) {
  const std::string count = SeriesValue(page, "pacelens_e2e_latency_seconds_count", stream);
  return count.empty() ? 0 : std::stod(count);
}

// The e2e text line of url's play (the probe's and the canary's) with the ages of marked
// frames and nothing lost, duplicated or reordered.
inline std::regex CleanE2eLine(const std::string& url) {
  return std::regex(std::regex_replace(url, std::regex(R"([.?*+^$()\[\]{}|\\])"), R"(\$&)") +
                    R"( e2e p50=\d+\.\dms p95=\d+\.\dms max=\d+\.\dms lost=0 dup=0 reordered=0)");
}

// Runs argv (pacelens --publish ... with its play URLs, no --duration) with --metrics on a
// free port until each of urls has at least `frames` marked frames there, then stops it
// with SIGTERM as Ctrl-C would (status 0): the frames are the event the test waits for,
// however late a busy machine lets the plays join. page, unless null, gets the last
// /metrics page read before the stop.
inline testing::RunResult RunProbeUntil(std::vector<std::string> argv,
                                        const std::vector<std::string>& urls, double frames,
                                        std::string* page = nullptr) {
  const uint16_t port = freePort();
  argv.insert(argv.begin() + 1, {"--metrics", "127.0.0.1:" + std::to_string(port)});
  testing::RunningProgram tool(argv);
  EXPECT_TRUE(tool.started());
  std::string last;
  auto enough = [&] {
    last = httpGet(port, "/metrics");
    for (const std::string& url : urls) {
      if (E2eSamples(last, url) < frames) return false;
    }
    return true;
  };
  // Its JSON lines are read meanwhile: on a full pipe the whole run would wait.
  const auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
  bool got = false;
  while (!(got = enough()) && std::chrono::steady_clock::now() < giveUp) {
    tool.readFor(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(got) << "fewer than " << frames << " marked frames of some play: " << last;
  if (page) *page = last;
  ::kill(tool.pid(), SIGTERM);
  return tool.finish(kHangGuard);
}

}  // namespace pacelens::test
