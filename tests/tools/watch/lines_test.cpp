#include "tools/pacelens/watch/lines.h"

#include <gtest/gtest.h>

#include "tools/pacelens/analysis/json_lines.h"

namespace pacelens::watch {
namespace {

TEST(WatchLines, StateChangesAndIntervals) {
  const std::string s = "rtmp://127.0.0.1/live/s?key=*";
  EXPECT_EQ(WentUpLine(s, 0.0456), s + " went up first_frame=0.046s");
  EXPECT_EQ(WentDownLine(s, "refused", std::chrono::milliseconds(1140), "dial tcp: refused"),
            s + " went down reason=refused retry=1.1s: dial tcp: refused");
  EXPECT_EQ(WentDownLine(s, "ended", std::chrono::milliseconds(30000), ""),
            s + " went down reason=ended retry=30.0s");

  StreamSnapshot up;
  up.state = StreamState::kUp;
  up.intervalS = 2;
  up.videoFrames = 50;
  up.audioFrames = 86;
  up.bytes = 250000;
  up.lagMs = 35.4;
  up.stalls = 2;
  EXPECT_EQ(IntervalLine(s, up), s + " up fps=25.0 bitrate=1000kbit/s lag=0.035s stalls=2");
  // Audio only: the audio frames count; no frame yet: no lag.
  up.videoFrames = 0;
  up.lagMs.reset();
  EXPECT_EQ(IntervalLine(s, up), s + " up fps=43.0 bitrate=1000kbit/s lag=- stalls=2");

  StreamSnapshot down;
  down.state = StreamState::kDown;
  down.stateForS = 12.4;
  down.reason = "timeout";
  EXPECT_EQ(IntervalLine(s, down), s + " down for=12s reason=timeout");
  StreamSnapshot connecting;
  connecting.stateForS = 3;
  EXPECT_EQ(IntervalLine(s, connecting), s + " connecting for=3s");
}

TEST(WatchLines, ErrorTextsLoseTheUrlsSecretsOrAreWithheld) {
  struct Case {
    const char* url;
    const char* text;
    const char* want;
  } cases[] = {
      // Our own texts name the URL as given: it is replaced by the shown one.
      {"http://watcher:pa55@127.0.0.1:1/live/s.flv?key=abc",
       "GET \"http://watcher:pa55@127.0.0.1:1/live/s.flv?key=abc\": 404 Not Found",
       "GET \"http://127.0.0.1:1/live/s.flv?key=*\": 404 Not Found"},
      // A server that echoes the key: the text is withheld, decoded forms included.
      {"rtmp://127.0.0.1/live/s?key=se%63ret", "play refused for s?key=secret", ""},
      {"rtmp://127.0.0.1/live/s?key=secret", "NetStream.Play.Failed secret", ""},
      {"ws://admin:hunter2@127.0.0.1/live/s", "auth hunter2 refused", ""},
      // A secret so short it is in many words withholds the text too.
      {"http://u:pw@127.0.0.1:1/live/s.flv", "GET: 404 Not Found", ""},
      // Nothing to hide: the text stays.
      {"kmp://127.0.0.1:6935/live/s", "kmp: i/o timeout", "kmp: i/o timeout"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShownError(c.text, c.url, analysis::SanitizeUrl(c.url)), c.want) << c.url;
  }
}

}  // namespace
}  // namespace pacelens::watch
