#include "tools/pacelens/watch/watch_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pacelens::watch {
namespace {

TEST(WatchList, FileTakesOneUrlALineWithCommentsAndBlankLines) {
  WatchList list;
  const std::string file =
      "# edge servers\n"
      "rtmp://127.0.0.1/live/a\n"
      "\n"
      "   http://127.0.0.1:8935/live/b.flv   # the HTTP edge\r\n"
      "\t# rtmp://127.0.0.1/live/commented\n"
      "kmp://127.0.0.1:6935/live/c";  // no line feed at the end
  ASSERT_FALSE(list.addFile(file, "streams.txt"));
  EXPECT_EQ(list.urls(),
            (std::vector<std::string>{"rtmp://127.0.0.1/live/a", "http://127.0.0.1:8935/live/b.flv",
                                      "kmp://127.0.0.1:6935/live/c"}));
  EXPECT_TRUE(list.notes().empty());
}

TEST(WatchList, ShowsUrlsWithoutCredentialsOrQueryValues) {
  WatchList list;
  ASSERT_FALSE(list.add("rtmp://user:secret@127.0.0.1/live/s?key=k3y&x", "URL 1"));
  EXPECT_EQ(list.urls()[0], "rtmp://user:secret@127.0.0.1/live/s?key=k3y&x");
  EXPECT_EQ(list.shown()[0], "rtmp://127.0.0.1/live/s?key=*&*");
}

TEST(WatchList, RefusesBadEntriesWithTheirPlaceAndNoSecrets) {
  struct Case {
    const char* name;
    std::vector<std::string> urls;  // added as URL 1, URL 2, ...
    std::string file;               // then this as f.txt
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {"not a URL",
       {"rtmp://127.0.0.1/live/a", "no url"},
       "",
       ErrorKind::kUrl,
       "watch list, URL 2: \"no url\" is not a URL"},
      {"unsupported scheme",
       {},
       "\n\nsrt://u:pw@127.0.0.1:9000/s\n",
       ErrorKind::kUrl,
       "watch list, line 3 of f.txt: unsupported scheme \"srt\", the supported schemes are "
       "rtmp, rtmps, http, https, ws, wss, kmp"},
      {"two on a line",
       {},
       "rtmp://127.0.0.1/live/a rtmp://127.0.0.1/live/b\n",
       ErrorKind::kUrl,
       "watch list, line 1 of f.txt: one URL a line"},
      {"same when shown",
       {"rtmp://127.0.0.1/live/s?key=k3yA"},
       "rtmp://127.0.0.1/live/s?key=k3yB",
       ErrorKind::kUrl,
       "watch list, line 1 of f.txt: rtmp://127.0.0.1/live/s?key=* shows the same as URL 1 "
       "(they differ only in credentials or query values); watch each stream once"},
  };
  for (const Case& c : cases) {
    WatchList list;
    Error err;
    for (size_t i = 0; i < c.urls.size() && !err; ++i) {
      err = list.add(c.urls[i], "URL " + std::to_string(i + 1));
    }
    if (!err) err = list.addFile(c.file, "f.txt");
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.kind(), c.kind) << c.name;
    EXPECT_EQ(err.text().substr(0, c.text.size()), c.text) << c.name;
    for (const char* secret : {"pw", "k3yA", "k3yB"}) {
      EXPECT_EQ(err.text().find(secret), std::string::npos) << c.name;
    }
  }
}

TEST(WatchList, ARepeatedUrlIsWatchedOnceWithANote) {
  WatchList list;
  ASSERT_FALSE(list.add("rtmp://127.0.0.1/live/a?key=k", "URL 1"));
  ASSERT_FALSE(list.addFile("rtmp://127.0.0.1/live/b\nrtmp://127.0.0.1/live/a?key=k\n", "f"));
  EXPECT_EQ(list.urls().size(), 2u);
  EXPECT_EQ(list.notes(), (std::vector<std::string>{
                              "watch list, line 2 of f: rtmp://127.0.0.1/live/a?key=* repeats "
                              "URL 1, watched once"}));
}

TEST(WatchList, RefusesMoreStreamsThanTheLimit) {
  // At the limit it is taken; one more is refused, repeats do not count.
  std::string file;
  for (size_t i = 0; i < kMaxStreams; ++i)
    file += "ws://127.0.0.1/live/s" + std::to_string(i) + "\n";
  WatchList list;
  ASSERT_FALSE(list.addFile(file + "ws://127.0.0.1/live/s0\n", "big"));
  EXPECT_EQ(list.urls().size(), kMaxStreams);
  Error err = list.add("ws://127.0.0.1/live/one-more", "URL 1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.kind(), ErrorKind::kLimit);
  EXPECT_EQ(err.text(), "watch list, URL 1: more than 1000 streams, the most one watch takes");

  WatchList small(2);
  EXPECT_TRUE(small.addFile("rtmp://h/a\nrtmp://h/b\nrtmp://h/c\n", "f"));
  EXPECT_EQ(small.urls().size(), 2u);
}

TEST(WatchList, RefusesAFileAboveItsSizeLimit) {
  WatchList list;
  const std::string big(kMaxFileBytes + 1, '#');
  Error err = list.addFile(big, "huge.txt");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.kind(), ErrorKind::kLimit);
  EXPECT_EQ(err.text(), "watch file huge.txt: larger than 4194304 bytes");
}

}  // namespace
}  // namespace pacelens::watch
