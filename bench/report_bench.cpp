// logPrint per message kind, writing real lines to /dev/null: the cost of one report
// line including formatting, the date header and the write call.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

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
void BM_LogPrintMetadata(benchmark::State& state) { run(state, 18, std::vector<uint8_t>(400, 2), 0); }

// The floor: one write call of a line of the same length, as the logger makes it.
void BM_BareWriteCall(benchmark::State& state) {
  int fd = ::open("/dev/null", O_WRONLY);
  const std::string line(80, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BareWriteCall);
BENCHMARK(BM_LogPrintAudio);
BENCHMARK(BM_LogPrintVideoKeyframe);
BENCHMARK(BM_LogPrintMetadata);

}  // namespace
