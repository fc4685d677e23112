// The KCP engine alone on a virtual link (no sockets, no clock): bulk transfer with and
// without loss, and the sender's cost per datagram of acknowledgements.
//
// Run with "peer" as first argument, the program is instead our end of the loopback
// throughput comparison against kcp-go (bench/kcp-throughput), with the same options
// and output as the Go peer: -listen ADDR | -dial ADDR, -mode send|recv, -bytes N.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kcp/kcp.h"
#include "kcp/session.h"

namespace {

using pacelens::kcp::Kcp;

// The value depends only on the offset, so the receiving end can check each byte without a copy of
// the data, and shifted or missing data shows up as a mismatch. It is the top byte of the wrapped
// 64-bit product: offset 0 gives 0, 1 gives 0x9E, 2 gives 0x3C.
uint8_t patternByte(uint64_t i) { return uint8_t((i * 0x9E3779B97F4A7C15ull) >> 56); }

// An MTU of 1350 less the 24-byte segment header leaves 1326 bytes of payload, the figure the
// acknowledgement benchmark sizes its buffers by. peerMain sets the same values on its session, so
// change both together.
void configure(Kcp& k) {
  k.SetMtu(1350);
  k.SetStreamMode(true);
  k.SetNoDelay(0, 40, 2, true);
  k.SetWindowSize(1024, 1024);
}

// Two engines joined by queues, 10 ms apart, one millisecond per step.
struct Link {
  struct Gram {
    uint32_t at;
    std::vector<uint8_t> d;
  };
  std::vector<Gram> toB, toA;
  // The fixed seed gives each Link the same sequence of random draws, so runs with loss can be
  // repeated.
  std::mt19937 rng{1};
  double loss;
  uint32_t now = 0;
  // Both engines' output callbacks capture this, so a Link must stay where it was constructed; a
  // copy would keep queueing into the old object.
  Kcp a{1, [this](std::span<const uint8_t> d) { put(toB, d); }};
  Kcp b{1, [this](std::span<const uint8_t> d) { put(toA, d); }};

  explicit Link(double loss) : loss(loss) {
    configure(a);
    configure(b);
  }
  // Copies the datagram into the queue, due 5 ms from now: one sent at 100 arrives in the step
  // that reaches 105, which makes a round trip 10 ms. Without loss no random number is drawn.
  void put(std::vector<Gram>& q, std::span<const uint8_t> d) {
    if (loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < loss) return;
    q.push_back({now + 5, {d.begin(), d.end()}});
  }
  // Feeds in what is due and compacts the rest in place, keeping its order. With due times 7, 7, 8
  // at now = 7, the first two go to Input, the third moves to index 0 and the queue shrinks to 1.
  // Anything the engine sends during Input lands in the other direction's queue, so q does not
  // grow under the loop.
  static void deliver(std::vector<Gram>& q, Kcp& to, uint32_t now) {
    size_t kept = 0;
    for (size_t i = 0; i < q.size(); i++) {
      if (q[i].at <= now) {
        to.Input(q[i].d, now);
      } else {
        // The check avoids moving a vector onto itself, which could leave it empty.
        if (kept != i) q[kept] = std::move(q[i]);
        kept++;
      }
    }
    q.resize(kept);
  }
  void step() {
    // Time advances first, then arrivals are delivered, then both engines send, so a reply to an
    // arrival can leave within the same step.
    now++;
    deliver(toB, b, now);
    deliver(toA, a, now);
    for (Kcp* k : {&a, &b}) {
      if (k->FlushWanted()) k->Flush(now);
      k->Update(now);
    }
  }
};

void BM_EngineTransfer(benchmark::State& state) {
  // The argument is a loss percentage: 10 becomes a probability of 0.1.
  const double loss = double(state.range(0)) / 100;
  const size_t total = 16 << 20;
  std::vector<uint8_t> chunk(65536, 0x5a), buf(1 << 20);
  uint64_t steps = 0;
  for (auto _ : state) {
    Link link(loss);
    size_t written = 0, got = 0;
    // The limit on virtual time ends the loop even if the transfer stalls.
    while (got < total && link.now < 10'000'000) {
      // Tops up the sender only as far as its own limit, so the 16 MiB are queued gradually, as a
      // blocking writer would do it.
      while (written < total && link.a.WaitSnd() < link.a.SendLimit()) {
        link.a.Send(chunk);
        written += chunk.size();
      }
      link.step();
      while (size_t n = link.b.Recv(buf)) got += n;
    }
    steps += link.now;
  }
  state.SetBytesProcessed(int64_t(state.iterations() * total));
  state.counters["virtual_ms"] = double(steps) / double(state.iterations());
}
BENCHMARK(BM_EngineTransfer)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond);

// The sender's steady state: a datagram of 56 acknowledgements comes in against a full
// window, and the freed room is filled with 56 new segments that go out.
void BM_EngineAckInSegmentsOut(benchmark::State& state) {
  size_t out = 0;
  Kcp k(1, [&](std::span<const uint8_t> d) { out += d.size(); });
  configure(k);
  // The sizes are whole segments: 1024 fill the window, 56 replace those acknowledged. 56 headers
  // of 24 bytes make 1344, which still fits a datagram of 1350.
  std::vector<uint8_t> chunk(1326 * 1024, 1), refill(1326 * 56, 2), acks(56 * 24);
  pacelens::kcp::SegmentHeader h;
  h.conv = 1;
  // No real peer exists to announce its window, so a hand-made window message says 1024 before the
  // first Flush.
  h.cmd = pacelens::kcp::kCmdWins;
  h.wnd = 1024;
  uint8_t raw[pacelens::kcp::kHeaderSize];
  pacelens::kcp::EncodeHeader(h, raw);
  k.Input(std::span(raw, sizeof raw), 0);
  k.Send(chunk);
  k.Flush(0);
  uint32_t next = 0, now = 1;
  for (auto _ : state) {
    h.cmd = pacelens::kcp::kCmdAck;
    for (int i = 0; i < 56; i++) {
      // In the first iteration sn runs from 0 to 55 and una from 1 to 56, so each entry confirms
      // its own segment and all before it. A ts of now - 1 reports a round trip of 1 ms.
      h.sn = next + uint32_t(i);
      h.una = next + uint32_t(i) + 1;
      h.ts = now - 1;
      pacelens::kcp::EncodeHeader(h, acks.data() + i * 24);
    }
    next += 56;
    benchmark::DoNotOptimize(k.Input(acks, now));
    k.Send(refill);
    k.Flush(now);
    now++;
  }
  state.SetItemsProcessed(int64_t(state.iterations() * 56));
  benchmark::DoNotOptimize(out);
}
BENCHMARK(BM_EngineAckInSegmentsOut)->Unit(benchmark::kMicrosecond);

// ---- peer mode ----

long cpuMillis() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Adds user and system time of the whole process. The microseconds are summed before dividing,
  // so 600 and 700 give 1 ms rather than two zeros.
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000;
}

int peerMain(int argc, char** argv) {
  using namespace pacelens;
  std::string listen, dial, mode = "recv";
  uint64_t bytes = 1 << 20;
  for (int i = 2; i < argc; i++) {
    std::string k = argv[i];
    if (k == "-once") continue;  // a listening peer serves one session anyway
    // An option without a value ends the parsing. An unknown option is skipped together with its
    // value.
    if (i + 1 >= argc) break;
    std::string v = argv[++i];
    if (k == "-listen")
      listen = v;
    else if (k == "-dial")
      dial = v;
    else if (k == "-mode")
      mode = v;
    else if (k == "-bytes")
      bytes = std::stoull(v);
  }
  auto split = [](const std::string& a, std::string& port) {
    // Cuts at the last colon, so a host may contain colons itself.
    size_t c = a.rfind(':');
    port = a.substr(c + 1);
    return a.substr(0, c);
  };
  std::unique_ptr<kcp::Listener> listener;
  std::unique_ptr<kcp::Session> s;
  std::string port;
  if (!listen.empty()) {
    std::string host = split(listen, port);
    if (Error err = kcp::Listener::Listen(host, port, listener)) {
      std::printf("ERROR listen: %s\n", err.text().c_str());
      return 1;
    }
    std::printf("LISTEN %s\n", listener->Addr().c_str());
    // Accept blocks next, and piped stdout is buffered, so without the flush a waiting script
    // would not see the address.
    std::fflush(stdout);
    if (Error err = listener->Accept(s)) return 1;
  } else {
    std::string host = split(dial, port);
    if (Error err = kcp::Dial(host, port, s)) {
      std::printf("ERROR dial: %s\n", err.text().c_str());
      return 1;
    }
  }
  s->SetMtu(1350);
  s->SetStreamMode(true);
  s->SetNoDelay(0, 40, 2, 1);
  s->SetWindowSize(1024, 1024);
  std::vector<uint8_t> buf(65536);
  // The dialing side sends one byte and the listening side waits for it, so the listener's clock
  // starts only once data gets through. Its value is not checked.
  if (listener) {
    if (ReadFull(*s, std::span(buf).first(1))) return 1;
  } else {
    buf[0] = 'H';
    s->Write(std::span(buf).first(1));
  }
  auto start = std::chrono::steady_clock::now();
  uint64_t done = 0;
  if (mode == "send") {
    while (done < bytes) {
      size_t n = size_t(std::min<uint64_t>(buf.size(), bytes - done));
      for (size_t i = 0; i < n; i++) buf[i] = patternByte(done + i);
      if (s->Write(std::span(buf).first(n)).err) break;
      done += n;
    }
    // Waits for the receiver's closing byte, so the time covers delivery and not just queueing. If
    // it fails, done drops to 0 and a non-empty transfer is reported as an error.
    if (ReadFull(*s, std::span(buf).first(1))) done = 0;
  } else {
    while (done < bytes) {
      auto r = s->Read(std::span(buf).first(size_t(std::min<uint64_t>(buf.size(), bytes - done))));
      if (r.err) break;
      for (size_t i = 0; i < r.n; i++) {
        if (buf[i] != patternByte(done + i)) {
          std::printf("ERROR recv: wrong byte at %llu\n", (unsigned long long)(done + i));
          return 1;
        }
      }
      done += r.n;
    }
    buf[0] = 'K';
    s->Write(std::span(buf).first(1));
  }
  long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count());
  std::printf(done == bytes ? "OK %s %llu %ld %ld\n" : "ERROR %s %llu %ld %ld\n", mode.c_str(),
              (unsigned long long)done, ms, cpuMillis());
  std::fflush(stdout);
  auto st = s->stats();
  // Goes to stderr so that stdout carries only the lines a script reads.
  std::fprintf(stderr, "segments sent %llu, resent %llu (fast %llu), in %llu, duplicates %llu\n",
               (unsigned long long)st.segmentsSent, (unsigned long long)st.segmentsRetransmitted,
               (unsigned long long)st.fastRetransmits, (unsigned long long)st.segmentsIn,
               (unsigned long long)st.duplicateSegments);
  // Gives queued data, such as the closing byte, up to 300 x 10 ms = 3 s to get out before the
  // session is destroyed.
  for (int i = 0; i < 300 && s->WaitSnd() > 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done == bytes ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before Initialize, so the benchmark library does not see the peer's options.
  if (argc > 1 && std::strcmp(argv[1], "peer") == 0) return peerMain(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
