/*
 * Checks the text and JSON forms of a comparison against fixed strings, with no network or running
 * program. One set of sample figures feeds the interval line, the JSON events, the summary object
 * and the fail-on checks, so a changed sample value shifts expectations in several tests. JSON
 * output is parsed before it is compared, so key order and spacing are free, while the text lines
 * must match character for character.
 */
#include "tools/pacelens/compare/compare_out.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/flv/codec.h"

namespace pacelens::compare {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

constexpr const char* kRef = "rtmp://origin/live/s";
constexpr const char* kEdge = "http://edge/live/s.flv?key=*";

// DelayStats is filled by position: min, p50, p95, max, last. The extra decimals are there to show
// rounding: 35.24 prints as 35.2 in text, and 30.1234 becomes 30.123 in JSON.
Figures figures() {
  Figures f;
  f.matched = 680;
  f.onlyInReference = 3;
  f.onlyInThis = 1;
  f.dtsOffsetMs = -10000;
  f.offsetChanges = {{0, 0}, {20000, -10000}};
  f.offsetChangeCount = 2;
  f.delayMs = DelayStats{30.1234, 35.24, 40.04, 52.3, 36};
  return f;
}

TEST(CompareOut, TheIntervalLine) {
  const Figures f = figures();
  EXPECT_EQ(CompareLine(kEdge, kRef, f.delayMs, f),
            "http://edge/live/s.flv?key=* vs rtmp://origin/live/s delay p50=35.2ms p95=40.0ms "
            "offset=-10000ms missing=3 extra=1");
  // A delay of -0.04 rounds to zero at one decimal and must print without a minus sign.
  EXPECT_NE(CompareLine(kEdge, kRef, DelayStats{-0.04, -0.04, -0.04, -0.04, -0.04}, f)
                .find(" p50=0.0ms p95=0.0ms "),
            std::string::npos);
  // Nothing matched in the interval, and before the offset is known.
  EXPECT_EQ(CompareLine(kEdge, kRef, std::nullopt, Figures{}),
            "http://edge/live/s.flv?key=* vs rtmp://origin/live/s delay p50=- p95=- offset=- "
            "missing=0 extra=0");
}

TEST(CompareOut, TheJsonEventsAndTheSummaryObject) {
  const Figures f = figures();
  // The delay is passed apart from the figures, so an interval without one gives null even though
  // f.delayMs is set.
  const json event = json::parse(CompareEvent(kEdge, kRef, 10000.25, std::nullopt, f));
  EXPECT_EQ(event, json::parse(R"({"event":"compare","stream":"http://edge/live/s.flv?key=*",
      "reference":"rtmp://origin/live/s","at_ms":10000.25,"matched":680,"only_in_reference":3,
      "only_in_this":1,"dts_offset_ms":-10000,"delay_ms":null})"));
  EXPECT_EQ(json::parse(OnlyEvent(kEdge, kRef, Side::kReference, flv::kTagVideo, 12040)),
            json::parse(R"({"event":"only_in_reference","stream":"http://edge/live/s.flv?key=*",
      "reference":"rtmp://origin/live/s","type":"video","dts":12040})"));
  EXPECT_EQ(json::parse(OnlyEvent(kEdge, kRef, Side::kThis, flv::kTagAudio, 7))["event"],
            "only_in_this");
  EXPECT_EQ(json::parse(OffsetEvent(kEdge, kRef, {20000, -10000})),
            json::parse(R"({"event":"compare_offset","stream":"http://edge/live/s.flv?key=*",
      "reference":"rtmp://origin/live/s","dts":20000,"offset_ms":-10000})"));
  EXPECT_EQ(json::parse(CompareObject(kRef, f)), json::parse(R"({"reference":"rtmp://origin/live/s",
      "matched":680,"only_in_reference":3,"only_in_this":1,"dts_offset_ms":-10000,
      "dts_offset_changes":[{"dts":0,"offset_ms":0},{"dts":20000,"offset_ms":-10000}],
      "dts_offset_change_count":2,
      "delay_ms":{"min":30.123,"p50":35.24,"p95":40.04,"max":52.3,"last":36.0}})"));
  EXPECT_EQ(json::parse(CompareObject(kRef, Figures{}))["delay_ms"], nullptr);
}

TEST(CompareOut, ChecksOnTheComparison) {
  std::vector<analysis::Check> checks;
  ASSERT_FALSE(analysis::ParseFailOn("delay>40,missing>3,stall", checks));
  Figures f = figures();
  // The p95 of 40.04 fails delay>40 although it prints as 40.0, so the check uses the unrounded
  // value. Three missing frames do not exceed 3, and stall adds no line here.
  EXPECT_THAT(FailedCompareChecks(checks, kEdge, f),
              ElementsAre("fail-on delay>40: http://edge/live/s.flv?key=*: p95 40.0 ms"));
  f.onlyInReference = 4;
  // Without delay figures a delay check fails rather than passes.
  f.delayMs.reset();
  EXPECT_THAT(FailedCompareChecks(checks, kEdge, f),
              ElementsAre("fail-on delay>40: http://edge/live/s.flv?key=*: no frame matched",
                          "fail-on missing>3: http://edge/live/s.flv?key=*: 4 frames missing"));
}

}  // namespace
}  // namespace pacelens::compare
