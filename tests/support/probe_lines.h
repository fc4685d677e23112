// The JSON lines of pacelens --publish, parsed back by the stream they name: each play's
// lines, and the publisher's start and summary (the lines with "role":"publish").
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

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
  EXPECT_GT(e["frames"].get<int64_t>(), 10) << e;
  EXPECT_EQ(e["lost"], 0) << e;
  EXPECT_LT(e["latency_ms"]["p50"].get<double>(), 1000) << e;
  std::printf("%s: %s frames, %s lost, e2e ms %s\n", url.c_str(), e["frames"].dump().c_str(),
              e["lost"].dump().c_str(), e["latency_ms"].dump().c_str());
}

}  // namespace pacelens::test
