// Real readers on the source's generated stream: ffprobe lists exactly our packets over
// HTTP-FLV and RTMP without a complaint, and ffmpeg decodes every frame cleanly. And ffmpeg
// as the relay's publisher.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/support/subprocess.h"
#include "tests/support/timing.h"
#include "tools/pacelens-source/relay.h"
#include "tools/pacelens-source/source.h"

namespace pacelens::source {
namespace {

using std::chrono::seconds;
using testing::runProgram;

constexpr double kSeconds = 3;

std::unique_ptr<Source> start() {
  SourceOptions options;
  options.stream = Stream::Generated(kSeconds);
  options.ports = {0, 0, 0, 0};
  options.fast = true;
  auto [src, err] = Source::Start(std::move(options));
  EXPECT_FALSE(err) << err.text();
  return std::move(src);
}

// ffprobe's packet lines as it shows FLV: no packets for script data or sequence
// headers; sizes without the tag-body header (5 bytes for AVC, 2 for AAC); pts in ms.
std::vector<std::string> expectedPackets() {
  std::vector<std::string> out;
  Stream::Cursor cursor(Stream::Generated(kSeconds));
  Tag t;
  while (cursor.next(t)) {
    if (t.type == 18 || t.data[1] == 0) continue;
    std::ostringstream line;
    if (t.type == 9) {
      const uint32_t cts = uint32_t(t.data[2]) << 16 | uint32_t(t.data[3]) << 8 | t.data[4];
      line << "video pts=" << t.timestamp + cts << " dts=" << t.timestamp
           << " size=" << t.data.size() - 5 << " key=" << (t.data[0] == 0x17);
    } else {
      line << "audio pts=" << t.timestamp << " dts=" << t.timestamp << " size=" << t.data.size() - 2
           << " key=1";
    }
    out.push_back(line.str());
  }
  return out;
}

struct Probe {
  std::vector<std::string> packets;
  std::vector<std::map<std::string, std::string>> streams;
};

// Parses ffprobe's compact output ("packet|codec_type=video|pts=80|...").
Probe parse(const std::string& out) {
  Probe p;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::map<std::string, std::string> f;
    std::istringstream fields(line);
    std::string kind, field;
    std::getline(fields, kind, '|');
    while (std::getline(fields, field, '|')) {
      const size_t eq = field.find('=');
      if (eq != std::string::npos) f[field.substr(0, eq)] = field.substr(eq + 1);
    }
    if (kind == "stream") {
      p.streams.push_back(f);
    } else if (kind == "packet") {
      p.packets.push_back(f["codec_type"] + " pts=" + f["pts"] + " dts=" + f["dts"] +
                          " size=" + f["size"] + " key=" + (f["flags"][0] == 'K' ? "1" : "0"));
    }
  }
  return p;
}

TEST(SourceWithFfprobe, ShowsTheSamePacketsOverHttpFlvAndRtmp) {
  auto src = start();
  ASSERT_TRUE(src);
  const auto want = expectedPackets();
  ASSERT_EQ(want.size(), 75u + 130u);
  for (const std::string& url : {src->httpUrl(), src->rtmpUrl()}) {
    auto r = runProgram({"ffprobe", "-v", "error", "-show_entries",
                         "packet=codec_type,pts,dts,size,flags:stream=codec_name,profile,width,"
                         "height,sample_rate,channels",
                         "-of", "compact", url},
                        seconds(60));
    ASSERT_NE(r.exitCode, -1) << "ffprobe could not run (scripts/install-deps installs ffmpeg)";
    EXPECT_EQ(r.exitCode, 0) << url;
    EXPECT_EQ(r.err, "") << url;
    const Probe p = parse(r.out);
    EXPECT_EQ(p.packets, want) << url;
    ASSERT_EQ(p.streams.size(), 2u) << url << r.out;
    std::map<std::string, std::map<std::string, std::string>> byCodec;
    for (const auto& s : p.streams) byCodec[s.at("codec_name")] = s;
    EXPECT_EQ(byCodec["h264"]["profile"], "High") << url;
    EXPECT_EQ(byCodec["h264"]["width"], "640") << url;
    EXPECT_EQ(byCodec["h264"]["height"], "360") << url;
    EXPECT_EQ(byCodec["aac"]["profile"], "LC") << url;
    EXPECT_EQ(byCodec["aac"]["sample_rate"], "44100") << url;
    EXPECT_EQ(byCodec["aac"]["channels"], "2") << url;
  }
}

TEST(SourceWithFfprobe, FfmpegDecodesEveryFrameWithoutErrors) {
  auto src = start();
  ASSERT_TRUE(src);
  auto r = runProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", src->httpUrl(), "-f", "null",
                       "-stats_period", "100", "-"},
                      seconds(60));
  ASSERT_NE(r.exitCode, -1) << "ffmpeg could not run (scripts/install-deps installs ffmpeg)";
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  // Decoded frame counts, from the null muxer's summary at a verbose level.
  auto v = runProgram(
      {"ffmpeg", "-nostdin", "-v", "info", "-i", src->httpUrl(), "-map", "0:v", "-f", "null", "-"},
      seconds(60));
  EXPECT_NE(v.err.find("frame=   75"), std::string::npos) << v.err;
}

// ffmpeg publishes the generated stream (from a file, as fast as it goes) to the relay;
// ffprobe, waiting on the stream over HTTP-FLV, lists exactly its packets.
TEST(SourceWithFfprobe, RelaysWhatFfmpegPublishes) {
  char dir[] = "/tmp/pacelens-relay.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/stream.flv";
  {
    const std::vector<uint8_t> bytes = FlvBytes(Stream::Generated(kSeconds));
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  auto [relay, err] = Relay::Start({.ports = {0, 0, 0, 0}});
  ASSERT_FALSE(err) << err.text();
  testing::RunningProgram probe({"ffprobe", "-v", "error", "-show_entries",
                                 "packet=codec_type,pts,dts,size,flags", "-of", "compact",
                                 relay->httpUrl()});
  ASSERT_TRUE(probe.started());
  const auto until = std::chrono::steady_clock::now() + test::kHangGuard;
  while (relay->players("live/stream") < 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(relay->players("live/stream"), 1u);
  auto pub = runProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-c", "copy", "-f", "flv",
                         relay->rtmpUrl()},
                        seconds(60));
  EXPECT_EQ(pub.exitCode, 0) << pub.err;
  const auto r = probe.finish(seconds(60));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(parse(r.out).packets, expectedPackets()) << r.err;
  std::remove(file.c_str());
  ::rmdir(dir);
}

// The configuration records of --codec hevc and av1, as ffprobe reads their parameter
// sets: the HEVC VPS/SPS/PPS and an IDR picture as an Annex B stream, the AV1 sequence
// header as an OBU stream after a temporal delimiter. (Debian's ffmpeg 5.1 does not read Enhanced
// RTMP FLV itself, so the stream is not probed whole.)
TEST(SourceWithFfprobe, ReadsTheHevcAndAv1ConfigurationRecords) {
  char dir[] = "/tmp/pacelens-codecs.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string hevcPath = std::string(dir) + "/config.hevc";
  const std::string av1Path = std::string(dir) + "/config.obu";
  {
    const std::vector<uint8_t> c = HevcConfig();
    std::ofstream out(hevcPath, std::ios::binary);
    for (size_t at = 23, i = 0; i < c[22]; ++i) {  // arrays of one NAL unit each
      const size_t n = size_t(c[at + 3]) << 8 | c[at + 4];
      out.write("\0\0\0\1", 4);
      out.write(reinterpret_cast<const char*>(&c[at + 5]), std::streamsize(n));
      at += 5 + n;
    }
    // ffprobe shows the parameters once a picture follows them: an IDR picture.
    const std::vector<uint8_t> picture = HevcPicture(true, true, 0, 200);
    for (size_t at = 0; at + 4 <= picture.size();) {
      const size_t n = size_t(picture[at]) << 24 | size_t(picture[at + 1]) << 16 |
                       size_t(picture[at + 2]) << 8 | picture[at + 3];
      out.write("\0\0\0\1", 4);
      out.write(reinterpret_cast<const char*>(&picture[at + 4]), std::streamsize(n));
      at += 4 + n;
    }
    const std::vector<uint8_t> a = Av1Config();
    std::ofstream obu(av1Path, std::ios::binary);
    obu.write("\x12\x00", 2);
    obu.write(reinterpret_cast<const char*>(&a[4]), std::streamsize(a.size() - 4));
  }
  auto hevc = runProgram(
      {"ffprobe", "-v", "error", "-show_entries",
       "stream=codec_name,profile,width,height,pix_fmt,level", "-of", "compact", hevcPath},
      seconds(30));
  ASSERT_NE(hevc.exitCode, -1) << "ffprobe could not run (scripts/install-deps installs ffmpeg)";
  EXPECT_EQ(hevc.exitCode, 0) << hevc.err;
  EXPECT_EQ(hevc.out,
            "stream|codec_name=hevc|profile=Main|width=640|height=360|pix_fmt=yuv420p|level=90\n")
      << hevc.err;
  auto av1 = runProgram({"ffprobe", "-v", "error", "-f", "obu", "-show_entries",
                         "stream=codec_name,profile,level", "-of", "compact", av1Path},
                        seconds(30));
  EXPECT_EQ(av1.exitCode, 0) << av1.err;
  EXPECT_EQ(av1.out, "stream|codec_name=av1|profile=Main|level=1\n") << av1.err;
  std::remove(hevcPath.c_str());
  std::remove(av1Path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace pacelens::source
