#include "tools/pacelens/page/page.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/page_data.h"
#include "tests/tools/analysis/timeline.h"
#include "tools/pacelens/analysis/json_lines.h"

namespace pacelens::page {
namespace {

using analysis::test::aacFrame;
using analysis::test::aacHeader;
using analysis::test::avcFrame;
using analysis::test::avcHeader;
using analysis::test::packet;
using Json = nlohmann::json;

// The data embedded in a page, parsed back.
Json embedded(const std::string& html) {
  Json data = testing::PageDataOf(html);
  EXPECT_TRUE(data.is_object()) << "no page data";
  return data;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() /
           ("pacelens-page-" + std::to_string(::getpid()) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Hands each event to every sink in turn.
struct Fanout : analysis::Sink {
  std::vector<analysis::Sink*> sinks;
  void phase(std::string_view n, double at) override {
    for (auto* s : sinks) s->phase(n, at);
  }
  void packet(const analysis::PacketEvent& e) override {
    for (auto* s : sinks) s->packet(e);
  }
  void rate(const analysis::RateEvent& e) override {
    for (auto* s : sinks) s->rate(e);
  }
  void stall(const analysis::StallEvent& e) override {
    for (auto* s : sinks) s->stall(e);
  }
  void anomaly(const analysis::AnomalyEvent& e) override {
    for (auto* s : sinks) s->anomaly(e);
  }
};

TEST(Thin, KeepsEachColumnsExtremesAndBoundsTheSize) {
  constexpr size_t kColumnsHere = 100;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> noise(-1, 1);
  Series s;
  for (int i = 0; i < 100000; ++i) {
    s.x.push_back(i * 0.04);
    s.y.push_back(noise(rng));
  }
  s.y[12345] = 50;   // a lone spike up
  s.y[77777] = -60;  // and down
  const Series t = Thin(s, kColumnsHere);
  EXPECT_LE(t.size(), 4 * kColumnsHere);
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t.x.front(), s.x.front());
  EXPECT_EQ(t.x.back(), s.x.back());
  EXPECT_TRUE(std::is_sorted(t.x.begin(), t.x.end()));
  // Each column's smallest and largest y, found here by brute force, are kept.
  const double span = s.x.back() - s.x.front();
  std::vector<double> lo(kColumnsHere, 1e9), hi(kColumnsHere, -1e9);
  for (size_t i = 0; i < s.size(); ++i) {
    const size_t c = std::min(kColumnsHere - 1, size_t(s.x[i] / span * kColumnsHere));
    lo[c] = std::min(lo[c], s.y[i]);
    hi[c] = std::max(hi[c], s.y[i]);
  }
  std::vector<double> tlo(kColumnsHere, 1e9), thi(kColumnsHere, -1e9);
  for (size_t i = 0; i < t.size(); ++i) {
    const size_t c = std::min(kColumnsHere - 1, size_t(t.x[i] / span * kColumnsHere));
    tlo[c] = std::min(tlo[c], t.y[i]);
    thi[c] = std::max(thi[c], t.y[i]);
  }
  EXPECT_EQ(tlo, lo);
  EXPECT_EQ(thi, hi);
  // Kept points are points of the series, not averages.
  for (size_t i = 0; i < t.size(); ++i) {
    const size_t at = size_t(std::llround(t.x[i] / 0.04));
    ASSERT_LT(at, s.size());
    EXPECT_EQ(t.y[i], s.y[at]);
  }
}

TEST(Thin, SmallOrFlatSeriesComeBackWhole) {
  Series s{{0, 1, 1, 2}, {5, 6, 7, 8}};
  const Series t = Thin(s, 1);
  EXPECT_EQ(t.x, s.x);
  EXPECT_EQ(t.y, s.y);
  Series same;  // every point at one x: one column
  for (int i = 0; i < 50; ++i) {
    same.x.push_back(3);
    same.y.push_back(i % 7);
  }
  const Series u = Thin(same, 2);
  EXPECT_LE(u.size(), 4u);
  EXPECT_EQ(*std::min_element(u.y.begin(), u.y.end()), 0);
  EXPECT_EQ(*std::max_element(u.y.begin(), u.y.end()), 6);
}

// A run through the real analysis: the page's pacing data equals the JSON packet events,
// and its other parts hold what the timeline arranged.
TEST(PageData, EmbeddedDataEqualsTheEventsFed) {
  PageData page({"rtmp://host/live/s?key=*", "rtmp", "9.9.9", "2026-01-02T03:04:05Z"});
  analysis::JsonLines json;
  Fanout fan;
  fan.sinks = {&json, &page};
  analysis::Analysis a({}, &fan);
  a.phase("connect", 1.5);
  a.phase("play_start", 3.25);
  a.packet(packet(9, 0, avcHeader()), 10);
  a.packet(packet(8, 0, aacHeader()), 10.5);
  double t = 20;
  uint32_t dts = 0;
  for (int i = 0; i < 100; ++i, dts += 40) {
    if (i == 60) t += 1500;  // a stall of the video (and the audio)
    a.packet(packet(9, dts, avcFrame(i % 25 == 0, 0, 100 + i)), t + 0.123);
    a.packet(packet(8, dts + 5, aacFrame(30)), t + 1.001);
    t += 40;
  }
  a.packet(packet(9, dts - 400, avcFrame(false)), t);  // dts_backwards
  a.finish(t + 10, false);
  page.summary(a.summary(), "ended_by_server", 0);

  const Json d = embedded(RenderPage(page.json()));
  ASSERT_TRUE(d.is_object());
  EXPECT_EQ(d["url"], "rtmp://host/live/s?key=*");
  EXPECT_EQ(d["version"], "9.9.9");
  EXPECT_EQ(d["started"], "2026-01-02T03:04:05Z");

  // The JSON lines' packet events, per type, against the page's pacing series.
  std::map<std::string, std::pair<Json, Json>> want;
  std::istringstream lines(json.take());
  for (std::string line; std::getline(lines, line);) {
    const Json e = Json::parse(line);
    if (e["event"] != "packet") continue;
    want[e["type"]].first.push_back(e["arrival_ms"]);
    want[e["type"]].second.push_back(e["dts"]);
  }
  for (const char* type : {"audio", "video"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(d["pacing"][type]["t"], want[type].first);
    EXPECT_EQ(d["pacing"][type]["dts"], want[type].second);
  }
  EXPECT_EQ(d["pacing"]["video"]["t"].size(), 102u);  // header, 100 frames, one backwards

  // Lag: coded frames only; the frame after the stall lags by the stall.
  EXPECT_EQ(d["lag"]["video"]["t"].size(), 101u);
  EXPECT_NEAR(d["lag"]["video"]["lag"][60].get<double>(), 1500, 0.01);
  // Diagonal from the first frame.
  EXPECT_EQ(d["diagonal"]["t"], 20.123);
  EXPECT_EQ(d["diagonal"]["dts"], 0);
  // Keyframes at 0, 1000, 2000, 3000: intervals of 1000 ms.
  EXPECT_EQ(d["keyframes"]["interval"], Json::array({1000, 1000, 1000}));
  // Intervals: 98 video gaps of 40 ms and the backwards frame's 39.877 ms (bins 7 and 8,
  // as the sums round), and one of 1540 ms (the last bin).
  const Json& iv = d["intervals"]["video"];
  EXPECT_EQ(iv[7].get<int>() + iv[8].get<int>(), 99);
  EXPECT_EQ(iv[kIntervalBins - 1], 1);
  EXPECT_EQ(d["intervals"]["bin_ms"], kIntervalBinMs);
  EXPECT_EQ(d["phases"][0]["name"], "connect");
  EXPECT_EQ(d["phases"][1]["at_ms"], 3.25);
  ASSERT_EQ(d["stalls"].size(), 2u);
  EXPECT_NEAR(d["stalls"][0]["gap_ms"].get<double>(), 1540, 0.01);
  ASSERT_EQ(d["anomalies"].size(), 1u);
  EXPECT_EQ(d["anomalies"][0]["kind"], "dts_backwards");
  EXPECT_EQ(d["anomalies"][0]["dts"], dts - 400);
  EXPECT_EQ(d["summary"]["end"], "ended_by_server");
  EXPECT_EQ(d["summary"]["video"]["count"], 102);
  EXPECT_FALSE(d["rates"]["video"]["fps"].empty());
}

TEST(RenderPage, DataCannotEndItsScript) {
  const std::string url = "http://h/</script><script>alert(1)</script><!--";
  PageData page({url, "http", "1", "x"});
  const std::string html = RenderPage(page.json());
  EXPECT_EQ(embedded(html)["url"], url);
  EXPECT_EQ(html.find("alert(1)</script>"), std::string::npos);
  // Self-contained: no address the browser would fetch.
  EXPECT_EQ(html.find("src=\"http"), std::string::npos);
  EXPECT_EQ(html.find("href=\"http"), std::string::npos);
  EXPECT_NE(html.find("uPlot"), std::string::npos);
}

// A one-hour run of 25 fps video and 47 fps audio stays far under 5 MB.
TEST(PageData, OneHourRunIsThinned) {
  PageData page({"http://h/live/s.flv", "http", "1", "x"});
  analysis::PacketEvent e;
  e.codec = "AVC";
  for (int64_t ms = 0; ms < 3600 * 1000; ms += 1) {
    const bool video = ms % 40 == 0, audio = ms * 47 % 1000 < 47;
    for (int k = 0; k < 2; ++k) {
      if (!(k == 0 ? video : audio)) continue;
      e.type = k == 0 ? "video" : "audio";
      e.dts = uint32_t(ms);
      e.arrivalMs = double(ms) + (ms % 7919) * 0.01;
      e.lagMs = (ms % 7919) * 0.01;
      e.keyframe = k == 0 && ms % 2000 == 0;
      page.packet(e);
    }
    if (ms % 1000 == 999) {
      page.rate({analysis::Track::kVideo, 25, 800000});
      page.rate({analysis::Track::kAudio, 47, 128000});
    }
  }
  const std::string html = RenderPage(page.json());
  EXPECT_LT(html.size(), 5u << 20);
  const Json d = embedded(html);
  EXPECT_LE(d["pacing"]["video"]["t"].size(), 4 * kColumns);
  EXPECT_LE(d["pacing"]["audio"]["t"].size(), 4 * kColumns);
  EXPECT_EQ(d["pacing"]["video"]["dts"].back(), 3600 * 1000 - 40);
  // The largest lag (7918 x 0.01 ms) survives the thinning.
  const auto lags = d["lag"]["video"]["lag"].get<std::vector<double>>();
  ASSERT_FALSE(lags.empty());
  EXPECT_NEAR(*std::max_element(lags.begin(), lags.end()), 79.18, 1e-9);
  std::printf("one-hour page: %zu bytes\n", html.size());
  // Kept in the build folder for a look in a browser (and its render time).
  if (const char* build = std::getenv("PACELENS_BUILD_DIR")) {
    EXPECT_FALSE(WriteAtomically(std::string(build) + "/page-one-hour.html", html));
  }
}

// A reader that keeps opening the page while it is rewritten sees only whole pages.
TEST(WriteAtomically, ReaderNeverSeesHalfAPage) {
  TempDir dir;
  const std::string path = (dir.path / "report.html").string();
  const std::string small = RenderPage(PageData({"u", "http", "1", "x"}).json());
  PageData big({"u", "http", "1", "x"});
  analysis::PacketEvent e;
  e.type = "video";
  for (size_t i = 0; i < 4 * kColumns; ++i) {  // as many as are kept whole
    e.dts = uint32_t(i * 40);
    e.arrivalMs = i * 40.0;
    big.packet(e);
  }
  const std::string large = RenderPage(big.json());
  ASSERT_GT(large.size(), small.size() + 30000);
  ASSERT_FALSE(WriteAtomically(path, small));

  std::atomic<bool> done{false};
  int reads = 0, bad = 0;
  std::thread reader([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < until) {
      const std::string got = readFile(path);
      ++reads;
      if (got != small && got != large) ++bad;
    }
  });
  for (int i = 0; i < 300; ++i) ASSERT_FALSE(WriteAtomically(path, i % 2 ? small : large));
  done = true;
  reader.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(bad, 0);
  // No temporary file is left behind.
  size_t files = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir.path)) {
    (void)f;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST(WriteAtomically, ReportsAFolderThatIsNotThere) {
  TempDir dir;
  const auto err = WriteAtomically((dir.path / "no" / "r.html").string(), "x");
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("cannot write"), std::string::npos) << *err;
}

// A silence longer than a stall, still going on when the page is written, shows up to the
// time of writing; a page without that time, or with the summary, shows none.
TEST(PageData, SilenceStillGoingOnReachesTheTimeOfWriting) {
  PageData page({"u", "http", "1", "x", 1000});
  analysis::PacketEvent e;
  e.lagMs = 0;
  for (auto [type, at] : {std::pair{"video", 1000.0}, std::pair{"audio", 1900.0}}) {
    e.type = type;
    e.arrivalMs = at;
    page.packet(e);
  }
  const struct {
    std::optional<double> now;
    Json silence;
  } cases[] = {
      {std::nullopt, Json::array()},
      {2000, Json::array()},  // video silent for exactly a stall: not yet one
      {2000.5, Json::parse(R"([{"track":"video","at_ms":1000,"gap_ms":1000.5}])")},
      {2950, Json::parse(R"([{"track":"video","at_ms":1000,"gap_ms":1950},
                             {"track":"audio","at_ms":1900,"gap_ms":1050}])")},
  };
  for (const auto& c : cases) {
    const Json d = Json::parse(page.json(c.now));
    EXPECT_EQ(d["silence"], c.silence) << c.now.value_or(-1);
    EXPECT_EQ(d["written_ms"], c.now.value_or(1900));
    EXPECT_EQ(d["updated_ms"], 1900);
  }
  page.summary(analysis::Summary{}, "ended_by_server", 0);
  EXPECT_EQ(Json::parse(page.json(9000))["silence"], Json::array());
}

// Waits up to 10 s for cond, polling.
template <typename F>
bool waitFor(F cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The writer's own thread rewrites the page every period while events come from this
// thread, and goes on while none come: the page on disk shows the silence as of its
// writing. The last page stops the rewrites.
TEST(PageWriter, RewritesEveryPeriodAlsoWhileNothingArrives) {
  TempDir dir;
  const std::string path = (dir.path / "r.html").string();
  std::atomic<double> now{0};
  std::atomic<int> said{0}, failed{0};
  PageWriter w(
      path, {"u", "http", "1", "x", 1000}, [&] { return now.load(); }, 20,
      [&](const std::optional<std::string>& error) {
        ++said;
        failed += error.has_value();
      });
  analysis::PacketEvent e;
  e.type = "video";
  e.lagMs = 0;
  int frames = 0;
  ASSERT_TRUE(waitFor([&] {  // frames every 40 ms of run time until two pages are out
    e.arrivalMs = now = 40.0 * frames++;
    w.packet(e);
    return w.writes() >= 2;
  }));
  const double last = e.arrivalMs;

  now = last + 3000;  // then nothing for 3 s
  const int before = w.writes();
  ASSERT_TRUE(waitFor([&] { return w.writes() >= before + 2; }));  // one began after
  Json d = embedded(readFile(path));
  EXPECT_TRUE(d["summary"].is_null());
  EXPECT_EQ(d["written_ms"], last + 3000);
  EXPECT_EQ(d["updated_ms"], last);
  EXPECT_EQ(d["silence"], Json::parse(R"([{"track":"video","at_ms":)" + Json(last).dump() +
                                      R"(,"gap_ms":3000}])"));
  EXPECT_GE(d["pacing"]["video"]["t"].size(), 2u);

  EXPECT_FALSE(w.finish(analysis::Summary{}, "limit_reached", 0, last + 3010));
  const int atEnd = w.writes();
  EXPECT_EQ(said.load(), atEnd - 1);  // every rewrite but the last is said on the thread
  EXPECT_EQ(failed.load(), 0);
  d = embedded(readFile(path));
  EXPECT_EQ(d["summary"]["end"], "limit_reached");
  EXPECT_EQ(d["written_ms"], last + 3010);
  EXPECT_EQ(d["silence"], Json::array());
  EXPECT_EQ(d["pacing"]["video"]["t"].size(), size_t(frames));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // five periods
  EXPECT_EQ(w.writes(), atEnd);
  EXPECT_EQ(embedded(readFile(path))["summary"]["end"], "limit_reached");
}

// A rewrite that fails is said on the thread and tried again; the last page's error is
// returned.
TEST(PageWriter, FailedRewritesAreSaidAndTriedAgain) {
  TempDir dir;
  const std::string path = (dir.path / "no" / "r.html").string();
  std::mutex m;
  std::vector<std::string> errors;
  PageWriter w(
      path, {"u", "http", "1", "x"}, [] { return 1.0; }, 10,
      [&](const std::optional<std::string>& error) {
        std::lock_guard<std::mutex> lock(m);
        errors.push_back(error.value_or("ok"));
      });
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lock(m);
    return errors.size() >= 2;
  }));
  const auto last = w.finish(analysis::Summary{}, "ended_by_server", 0, 2);
  ASSERT_TRUE(last);
  EXPECT_NE(last->find("cannot write"), std::string::npos) << *last;
  std::lock_guard<std::mutex> lock(m);
  for (const std::string& err : errors) EXPECT_EQ(err, *last);
}

}  // namespace
}  // namespace pacelens::page
