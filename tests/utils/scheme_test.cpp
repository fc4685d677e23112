/*
 * Checks the scheme table through its two lookups: by exact name in any case, and with a fallback
 * from an unknown name to a family's plain member. Results are compared by address, so both
 * lookups must return pointers into the same table that SchemeOf and Schemes expose, never copies.
 */
#include "utils/scheme.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace pacelens {
namespace {

// The facts of each scheme, found in any case; near misses are no scheme.
TEST(FindScheme, TheFactsOfEachSchemeInAnyCase) {
  struct Case {
    std::string name;
    bool found;
    SchemeId id;
    SchemeFamily family;
    bool tls;
    uint16_t port;
  } cases[] = {
      {"rtmp", true, SchemeId::kRtmp, SchemeFamily::kRtmp, false, 1935},
      {"RTMPS", true, SchemeId::kRtmps, SchemeFamily::kRtmp, true, 443},
      {"http", true, SchemeId::kHttp, SchemeFamily::kHttp, false, 80},
      {"Https", true, SchemeId::kHttps, SchemeFamily::kHttp, true, 443},
      {"ws", true, SchemeId::kWs, SchemeFamily::kWs, false, 80},
      {"wsS", true, SchemeId::kWss, SchemeFamily::kWs, true, 443},
      {"kmp", true, SchemeId::kKmp, SchemeFamily::kKmp, false, 6935},
      {"rtm", false, {}, {}, false, 0},
      {"rtmpx", false, {}, {}, false, 0},
      {"kmps", false, {}, {}, false, 0},
      {"ftp", false, {}, {}, false, 0},
      {"", false, {}, {}, false, 0},
  };
  for (const Case& c : cases) {
    const Scheme* s = FindScheme(c.name);
    // The other columns of such a row are fillers and go unchecked.
    if (!c.found) {
      EXPECT_EQ(s, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s, &SchemeOf(c.id)) << c.name;
    // Only the case's name is lowered, so the table's own names must be lower case. The
    // four-iterator form also fails on different lengths.
    EXPECT_TRUE(std::equal(c.name.begin(), c.name.end(), s->name.begin(), s->name.end(),
                           [](char a, char b) { return std::tolower(a) == b; }))
        << c.name;
    EXPECT_EQ(s->family, c.family) << c.name;
    EXPECT_EQ(s->tls, c.tls) << c.name;
    EXPECT_EQ(s->defaultPort, c.port) << c.name;
  }
}

// Each scheme sits at its id; a name that only begins with a family's plain name is
// taken as that one, except RTMP's.
TEST(FindSchemeOrFamily, ExactNamesThenThePlainMemberOfAFamily) {
  // An exact name has to win over the fallback: "https" also begins with "http", yet must give its
  // own entry.
  for (const Scheme& s : Schemes()) {
    EXPECT_EQ(&s, &SchemeOf(s.id)) << s.name;
    EXPECT_EQ(FindSchemeOrFamily(s.name), &s) << s.name;
  }
  EXPECT_EQ(FindSchemeOrFamily("HTTPX"), &SchemeOf(SchemeId::kHttp));
  // "wssx" begins with "wss" too, but the fallback goes to the plain member, without TLS.
  EXPECT_EQ(FindSchemeOrFamily("wssx"), &SchemeOf(SchemeId::kWs));
  EXPECT_EQ(FindSchemeOrFamily("kmps"), &SchemeOf(SchemeId::kKmp));
  EXPECT_EQ(FindSchemeOrFamily("rtmpx"), nullptr);
  EXPECT_EQ(FindSchemeOrFamily("ftp"), nullptr);
}

}  // namespace
}  // namespace pacelens
