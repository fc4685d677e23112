#include "tools/pacelens/transports.h"

#include <gtest/gtest.h>

#include <string>

namespace pacelens {
namespace {

TEST(FindTransport, EachSchemeAndTheFamiliesTakenByTheirBeginning) {
  struct Case {
    std::string scheme;
    std::string name;  // empty: not played
    std::string label;
    SchemeFamily family;
    bool tls;
    TimestampWrap wrap;
  } cases[] = {
      {"rtmp", "rtmp", "rtmp", SchemeFamily::kRtmp, false, TimestampWrap::kRtmpExtended},
      {"rtmps", "rtmps", "rtmp", SchemeFamily::kRtmp, true, TimestampWrap::kRtmpExtended},
      {"http", "http", "http/ws-flv", SchemeFamily::kHttp, false, TimestampWrap::k32Bit},
      {"https", "https", "http/ws-flv", SchemeFamily::kHttp, true, TimestampWrap::k32Bit},
      {"ws", "ws", "http/ws-flv", SchemeFamily::kWs, false, TimestampWrap::k32Bit},
      {"wss", "wss", "http/ws-flv", SchemeFamily::kWs, true, TimestampWrap::k32Bit},
      {"kmp", "kmp", "kmp", SchemeFamily::kKmp, false, TimestampWrap::k32Bit},
      // Played as the plain member of their family, and named after it.
      {"httpx", "http", "http/ws-flv", SchemeFamily::kHttp, false, TimestampWrap::k32Bit},
      {"wssx", "ws", "http/ws-flv", SchemeFamily::kWs, false, TimestampWrap::k32Bit},
      {"kmps", "kmp", "kmp", SchemeFamily::kKmp, false, TimestampWrap::k32Bit},
      {"rtmpx", "", "", SchemeFamily::kRtmp, false, TimestampWrap::k32Bit},  // not played
      {"ftp", "", "", SchemeFamily::kRtmp, false, TimestampWrap::k32Bit},    // not played
      {"", "", "", SchemeFamily::kRtmp, false, TimestampWrap::k32Bit},       // not played
  };
  for (const Case& c : cases) {
    const Transport* t = FindTransport(c.scheme);
    if (c.name.empty()) {
      EXPECT_EQ(t, nullptr) << c.scheme;
      continue;
    }
    ASSERT_NE(t, nullptr) << c.scheme;
    EXPECT_EQ(t->name(), c.name) << c.scheme;
    EXPECT_EQ(t->label, c.label) << c.scheme;
    EXPECT_EQ(t->family(), c.family) << c.scheme;
    EXPECT_EQ(t->tls(), c.tls) << c.scheme;
    EXPECT_EQ(t->wrap, c.wrap) << c.scheme;
    EXPECT_NE(t->newPlayer, nullptr) << c.scheme;
  }
}

// The error line names every scheme of the table, in its order.
TEST(Transports, SupportedSchemesListTheTable) {
  std::string names;
  for (const Transport& t : Transports())
    names += (names.empty() ? "" : ", ") + std::string(t.name());
  EXPECT_EQ(names, kSupportedSchemes);
}

TEST(ParseTarget, ParsesOnceForEveryone) {
  PlayTarget t;
  ASSERT_FALSE(ParseTarget("RTMPS://User@Example.com:444/live/s?k=v", t));
  EXPECT_EQ(t.url, "RTMPS://User@Example.com:444/live/s?k=v");
  EXPECT_EQ(t.scheme, "rtmps");
  EXPECT_EQ(t.host, "Example.com");
  ASSERT_NE(t.transport, nullptr);
  EXPECT_EQ(t.transportName(), "rtmps");

  ASSERT_FALSE(ParseTarget("ftp://h/f", t));
  EXPECT_EQ(t.transport, nullptr);
  EXPECT_EQ(t.transportName(), "ftp");

  const Error err = ParseTarget("rtmp://[::1/live", t);
  EXPECT_TRUE(err.is(ErrorKind::kUrl));
  EXPECT_TRUE(err.text().starts_with("parse \"rtmp://[::1/live\": ")) << err.text();
  EXPECT_EQ(t.url, "rtmp://[::1/live");
  EXPECT_EQ(t.transportName(), "");
}

}  // namespace
}  // namespace pacelens
