// logPrint per message kind, writing real lines to /dev/null: the cost of one report
// line including formatting, the date header and the write call.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "tools/pacelens/report.h"
#include "utils/log/log.h"

namespace {

class DevNull {
 public:
  DevNull() : fd_(::open("/dev/null", O_WRONLY)) { pacelens::log::setFd(fd_); }
  ~DevNull() {
    pacelens::log::setFd(2);
    ::close(fd_);
  }

 private:
  int fd_;
};

void run(benchmark::State& state, uint8_t type, std::vector<uint8_t> body, uint32_t step) {
  DevNull sink;
  pacelens::Report rep;
  pacelens::AVPacket pkt;
  pkt.TypeID = type;
  pkt.setBody(std::move(body));
  pkt.Length = static_cast<uint32_t>(pkt.Body.size());
  for (auto _ : state) {
    pkt.Timestamp += step;
    rep.print("rtmp", pkt);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LogPrintAudio(benchmark::State& state) {
  std::vector<uint8_t> body(372, 0x21);
  body[0] = 0xAF;
  body[1] = 0x01;
  run(state, 8, body, 23);
}
void BM_LogPrintVideoKeyframe(benchmark::State& state) {
  std::vector<uint8_t> body(60000, 0x65);
  body[0] = 0x17;
  body[1] = 0x01;
  body[2] = 0;
  body[3] = 0;
  body[4] = 80;
  run(state, 9, body, 2000);
}
// Enhanced RTMP: an av01 keyframe, and a two-track hvc1 message (two packet lines).
void BM_LogPrintVideoEnhancedKeyframe(benchmark::State& state) {
  std::vector<uint8_t> body(60000, 0x65);
  const uint8_t header[] = {0x91, 'a', 'v', '0', '1'};
  std::copy(std::begin(header), std::end(header), body.begin());
  run(state, 9, body, 2000);
}
void BM_LogPrintVideoMultitrack(benchmark::State& state) {
  std::vector<uint8_t> body(2 + 4 + 2 * (4 + 30000), 0x65);
  const uint8_t header[] = {0x96, 0x11, 'h', 'v', 'c', '1', 0, 0, 0x75, 0x30};
  std::copy(std::begin(header), std::end(header), body.begin());
  const uint8_t second[] = {1, 0, 0x75, 0x30};
  std::copy(std::begin(second), std::end(second), body.begin() + 2 + 4 + 4 + 30000);
  run(state, 9, body, 2000);
}
void BM_LogPrintMetadata(benchmark::State& state) {
  run(state, 18, std::vector<uint8_t>(400, 2), 0);
}

// The tag-body parser alone, into a reused record: what the report adds per message.
void parseOnly(benchmark::State& state, uint8_t type, std::vector<uint8_t> body) {
  pacelens::flv::MediaTag media;
  for (auto _ : state) {
    pacelens::flv::ParseMediaTag(type, body, media);
    benchmark::DoNotOptimize(media.tracks.data());
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_ParseLegacyVideo(benchmark::State& state) {
  parseOnly(state, 9, {0x17, 0x01, 0x00, 0x00, 0x50, 0x65, 0x65});
}
void BM_ParseEnhancedVideo(benchmark::State& state) {
  parseOnly(state, 9, {0x91, 'h', 'v', 'c', '1', 0x00, 0x00, 0x50, 0x65});
}
void BM_ParseMultitrackVideo(benchmark::State& state) {
  parseOnly(state, 9, {0x96, 0x11, 'h',  'v', 'c', '1', 0, 0, 0, 4,    0,
                       0,    0x50, 0x65, 1,   0,   0,   4, 0, 0, 0x50, 0x65});
}

// The floor: one write call of a line of the same length, as the logger makes it.
void BM_BareWriteCall(benchmark::State& state) {
  int fd = ::open("/dev/null", O_WRONLY);
  const std::string line(80, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BareWriteCall);
BENCHMARK(BM_ParseLegacyVideo);
BENCHMARK(BM_ParseEnhancedVideo);
BENCHMARK(BM_ParseMultitrackVideo);
BENCHMARK(BM_LogPrintAudio);
BENCHMARK(BM_LogPrintVideoKeyframe);
BENCHMARK(BM_LogPrintVideoEnhancedKeyframe);
BENCHMARK(BM_LogPrintVideoMultitrack);
BENCHMARK(BM_LogPrintMetadata);

}  // namespace
