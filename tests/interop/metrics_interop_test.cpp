// The metrics through a real Prometheus server: it scrapes two pacelens --watch processes
// every second, as it would two hosts, and everything is read back through its HTTP API.
// One process watches the bundled source twice, over RTMP and over HTTP-FLV through a
// relay that can hold the stream; the other watches node-media-server, which ffmpeg
// publishes to. Then the source stops, and comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/peer_process.h"
#include "tests/support/subprocess.h"
#include "tests/support/tcp_relay.h"
#include "tests/support/timing.h"

namespace pacelens {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::PeerProcess;

std::string percentEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

class MetricsInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("PACELENS_BUILD_DIR");
    const char* source = std::getenv("PACELENS_SOURCE_DIR");
    ASSERT_TRUE(build && source) << "run through ctest";
    build_ = build;
    work_ = build_ + "/tests/interop/metrics-work";
    scripts_ = std::string(source) + "/tests/interop";
    std::filesystem::remove_all(work_);
    std::filesystem::create_directories(work_ + "/tsdb");
  }

  // Prometheus on a free port, scraping the targets every second.
  void startPrometheus(const std::vector<uint16_t>& targets) {
    std::string list;
    for (uint16_t t : targets)
      list += (list.empty() ? "'127.0.0.1:" : ", '127.0.0.1:") + std::to_string(t) + "'";
    const std::string config = work_ + "/prometheus.yml";
    std::ofstream(config) << "global:\n"
                             "  scrape_interval: 1s\n"
                             "  scrape_timeout: 1s\n"
                             "scrape_configs:\n"
                             "  - job_name: pacelens\n"
                             "    static_configs:\n"
                             "      - targets: ["
                          << list << "]\n";
    promPort_ = test::freePort();
    prometheus_ = PeerProcess::Start(
        {"prometheus", "--config.file=" + config, "--storage.tsdb.path=" + work_ + "/tsdb",
         "--web.listen-address=127.0.0.1:" + std::to_string(promPort_), "--log.level=warn"},
        work_ + "/prometheus.log");
    ASSERT_TRUE(test::waitForHttp(
        promPort_, "/-/ready", [](const std::string& body) { return !body.empty(); },
        test::kHangGuard))
        << "prometheus did not start (scripts/install-deps installs it): "
        << test::readText(work_ + "/prometheus.log");
  }

  // The series of an instant query: labels to value. Empty when there is no answer.
  std::map<std::map<std::string, std::string>, double> query(const std::string& promql) {
    std::map<std::map<std::string, std::string>, double> out;
    const std::string body =
        test::httpGet(promPort_, "/api/v1/query?query=" + percentEncode(promql));
    const json j = json::parse(body, nullptr, false);
    if (!j.is_object() || j.value("status", "") != "success") return out;
    for (const json& r : j["data"]["result"]) {
      std::map<std::string, std::string> labels;
      for (const auto& [k, v] : r["metric"].items()) labels[k] = v.get<std::string>();
      out[labels] = std::stod(r["value"][1].get<std::string>());
    }
    return out;
  }

  // The value of a query that gives one series; unset for none or several.
  std::optional<double> one(const std::string& promql) {
    const auto r = query(promql);
    if (r.size() != 1) return std::nullopt;
    return r.begin()->second;
  }

  // The value of a query that gives one series, once pred holds for it; unset when it
  // does not before the hang guard. Every check waits: a scrape that fails on a busy
  // machine marks the target's series stale until the next one.
  std::optional<double> waitValue(const std::string& promql,
                                  const std::function<bool(double)>& pred) {
    const auto until = std::chrono::steady_clock::now() + test::kHangGuard;
    std::optional<double> last;
    while (std::chrono::steady_clock::now() < until) {
      if (const auto v = one(promql)) {
        last = v;
        if (pred(*v)) return v;
      }
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << promql << " never held; last value "
                  << (last ? std::to_string(*last) : std::string("none"));
    return std::nullopt;
  }

  // A pacelens watch serving its metrics on a free port.
  PeerProcess watch(uint16_t& port, const std::vector<std::string>& urls, const std::string& name) {
    port = test::freePort();
    std::vector<std::string> argv{build_ + "/pacelens", "--watch", "--metrics",
                                  "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), urls.begin(), urls.end());
    PeerProcess p = PeerProcess::Start(argv, work_ + "/" + name + ".log");
    EXPECT_TRUE(test::waitListening(port, test::kHangGuard))
        << test::readText(work_ + "/" + name + ".log");
    return p;
  }

  std::string build_, work_, scripts_;
  uint16_t promPort_ = 0;
  PeerProcess prometheus_;
};

TEST_F(MetricsInterop, PrometheusScrapesTwoWatches) {
  // The bundled source: 25 fps, endless; its HTTP-FLV through a relay that can hold it.
  const uint16_t srcHttp = test::freePort(), srcRtmp = test::freePort();
  auto startSource = [&] {
    return PeerProcess::Start(
        {build_ + "/pacelens-source", "--rtmp-port", std::to_string(srcRtmp), "--http-port",
         std::to_string(srcHttp), "--ws-port", "0", "--kmp-port", "0"},
        work_ + "/source.log");
  };
  PeerProcess source = startSource();
  ASSERT_TRUE(test::waitListening(srcHttp, test::kHangGuard))
      << test::readText(work_ + "/source.log");
  test::TcpRelay relay(srcHttp);
  ASSERT_NE(relay.port(), 0);
  const std::string relayed =
      "http://127.0.0.1:" + std::to_string(relay.port()) + "/live/stream.flv";
  const std::string direct = "rtmp://127.0.0.1:" + std::to_string(srcRtmp) + "/live/stream";

  // node-media-server, published to by ffmpeg from a 25-fps file in real time, over and
  // over: the stream lasts as long as the test, however slow the machine.
  const std::string fixture = work_ + "/fixture.flv";
  auto made = testing::runProgram({scripts_ + "/rtmp-make-fixture", fixture, "10"}, 120s);
  ASSERT_EQ(made.exitCode, 0) << "cannot make the fixture: " << made.err;
  const uint16_t nmsRtmp = test::freePort(), nmsHttp = test::freePort();
  PeerProcess nms = PeerProcess::Start(
      {"node", scripts_ + "/nms-start.js", std::to_string(nmsRtmp), std::to_string(nmsHttp)},
      work_ + "/nms.log");
  ASSERT_TRUE(test::waitListening(nmsRtmp, test::kHangGuard) &&
              test::waitListening(nmsHttp, test::kHangGuard))
      << "node-media-server did not start: " << test::readText(work_ + "/nms.log");
  PeerProcess pub = PeerProcess::Start(
      {"ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", fixture, "-c",
       "copy", "-f", "flv", "rtmp://127.0.0.1:" + std::to_string(nmsRtmp) + "/live/s"},
      work_ + "/publish.log");
  ASSERT_TRUE(test::waitConnected(nmsRtmp, test::kHangGuard))
      << test::readText(work_ + "/publish.log");
  // The stream key travels in the query: the label shows it as "*".
  const std::string nmsUrl =
      "http://127.0.0.1:" + std::to_string(nmsHttp) + "/live/s.flv?key=secret";
  const std::string nmsShown = "http://127.0.0.1:" + std::to_string(nmsHttp) + "/live/s.flv?key=*";

  uint16_t hostA = 0, hostB = 0;
  PeerProcess a = watch(hostA, {direct, relayed}, "host-a");
  PeerProcess b = watch(hostB, {nmsUrl}, "host-b");
  startPrometheus({hostA, hostB});

  const auto t0 = std::chrono::steady_clock::now();
  auto sel = [](const std::string& stream) { return "{stream=\"" + stream + "\"}"; };
  // Every stream up: two on one target, one on the other.
  for (const std::string& s : {direct, relayed, nmsShown}) {
    EXPECT_TRUE(waitValue("pacelens_up" + sel(s), [](double v) { return v == 1; })) << s;
  }
  EXPECT_TRUE(waitValue("count(pacelens_up)", [](double v) { return v == 3; }));
  EXPECT_TRUE(
      waitValue("count(count by (instance) (pacelens_up))", [](double v) { return v == 2; }));
  // About 25 fps from the 25-fps streams, once a window has passed that holds no
  // sequence header.
  for (const std::string& s : {direct, relayed, nmsShown}) {
    const std::string q = "pacelens_fps{track=\"video\",stream=\"" + s + "\"}";
    EXPECT_TRUE(waitValue(q, [](double v) { return v >= 24 && v <= 26; })) << s;
  }
  // No series anywhere holds the key.
  for (const auto& [labels, v] : query("{__name__=~\"pacelens_.+\"}")) {
    for (const auto& [k, value] : labels) {
      EXPECT_EQ(value.find("secret"), std::string::npos) << k << "=" << value;
    }
  }

  // The relay holds the source's bytes for 2 s: a stall on each track.
  const std::string stalls = "sum(pacelens_stalls_total" + sel(relayed) + ")";
  const auto before = waitValue(stalls, [](double) { return true; });
  ASSERT_TRUE(before);
  relay.holdFor(2000ms);
  EXPECT_TRUE(waitValue(stalls, [&](double v) { return v > *before; }));
  EXPECT_TRUE(waitValue("sum(pacelens_stall_seconds_total" + sel(relayed) + ")",
                        [](double v) { return v >= 1.9; }));

  const double upAndStall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  // The source stops: its streams go down, the watch says why and keeps trying; then it
  // comes back on the same ports and the RTMP stream is up again (the relay takes one
  // player only: its stream stays down).
  const std::string ended = "pacelens_failures_total{reason=\"ended\",stream=\"" + direct + "\"}";
  const std::string refused =
      "sum(pacelens_failures_total{reason!=\"ended\",stream=\"" + direct + "\"})";
  const double endedBefore = one(ended).value_or(0);
  source.Stop();
  const auto down = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitValue("pacelens_up" + sel(direct), [](double v) { return v == 0; }));
  EXPECT_TRUE(waitValue(ended, [&](double v) { return v > endedBefore; }));
  // A retry while the source is away fails (refused) and the stream stays down.
  EXPECT_TRUE(waitValue(refused, [](double v) { return v > 0; }));
  EXPECT_TRUE(waitValue("pacelens_up" + sel(direct), [](double v) { return v == 0; }));
  EXPECT_TRUE(waitValue("pacelens_up" + sel(nmsShown),
                        [](double v) { return v == 1; }));  // the other host's
  const double seenDown =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - down).count();
  source = startSource();
  ASSERT_TRUE(test::waitListening(srcRtmp, test::kHangGuard))
      << test::readText(work_ + "/source.log");
  const auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitValue("pacelens_up" + sel(direct), [](double v) { return v == 1; }));
  EXPECT_TRUE(waitValue("pacelens_connects_total" + sel(direct), [](double v) { return v >= 2; }));

  std::printf(
      "prometheus: all up, about 25 fps and the stall seen %.1f s after the start; down seen "
      "%.1f s after the source stopped, up again %.1f s after it came back\n",
      upAndStall, seenDown,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count());
  pub.Stop();
}

}  // namespace
}  // namespace pacelens
