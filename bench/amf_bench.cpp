// AMF codec: decoding and encoding of the commands an RTMP session exchanges most,
// in commands per second (items_per_second).
#include <benchmark/benchmark.h>

#include <vector>

#include "protocol/amf/amf.h"

namespace {

using namespace pacelens;
using amf::Object;
using amf::Value;

// Calls Set once per pair in list order, so the nested objects of the command table can be written
// inline.
Object obj(std::initializer_list<std::pair<const char*, Value>> entries) {
  Object o;
  for (const auto& [k, v] : entries) o.Set(k, v);
  return o;
}

// The name serves only as the benchmark label. The wire content is in values, which repeats the
// command name as its first element.
struct Command {
  const char* name;
  std::vector<Value> values;
};

// The table is built on the first call and lives until exit, so callers may keep references into
// it. The benchmark argument is the unchecked index, so the DenseRange bounds below must follow
// the number of entries.
const std::vector<Command>& commands() {
  static const std::vector<Command> cmds = {
      {"connect",
       {"connect", 1,
        obj({{"app", "live"},
             {"flashVer", "LNX 9,0,124,2"},
             {"tcUrl", "rtmp://127.0.0.1:1935/live"},
             {"fpad", false},
             {"capabilities", 15},
             {"audioCodecs", 4071},
             {"videoCodecs", 252},
             {"videoFunction", 1}})}},
      {"_result",
       {"_result", 1, obj({{"fmsVer", "FMS/3,0,1,123"}, {"capabilities", 31}}),
        obj({{"level", "status"},
             {"code", "NetConnection.Connect.Success"},
             {"description", "Connection succeeded."},
             {"objectEncoding", 0}})}},
      {"onStatus",
       {"onStatus", 0, nullptr,
        obj({{"level", "status"},
             {"code", "NetStream.Play.Start"},
             {"description", "Start live"}})}},
      {"play", {"play", 4, nullptr, "stream", -2000}},
  };
  return cmds;
}

// Writes the values back to back through one encoder, which is all a command body consists of
// here. The move hands over the writer's buffer instead of copying it.
std::vector<uint8_t> encodeCommand(const Command& c) {
  amf::Encoder enc;
  MemoryWriter w;
  for (const auto& v : c.values) enc.Encode(w, v, amf::kAmf0);
  return std::move(w.data());
}

void BM_DecodeAmf0Cmd(benchmark::State& state) {
  const Command& c = commands()[state.range(0)];
  const std::vector<uint8_t> body = encodeCommand(c);
  amf::Decoder dec;
  for (auto _ : state) {
    // Reading uses up the reader, so each iteration needs a new one over the same body, while the
    // decoder is kept across iterations.
    MemoryReader r(body);
    auto res = dec.DecodeAmf0Cmd(r);
    benchmark::DoNotOptimize(res);
  }
  state.SetLabel(c.name);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

void BM_EncodeCommand(benchmark::State& state) {
  const Command& c = commands()[state.range(0)];
  amf::Encoder enc;
  MemoryWriter w;
  for (auto _ : state) {
    w.data().clear();  // the session reuses one buffer per message
    for (const auto& v : c.values) enc.Encode(w, v, amf::kAmf0);
    benchmark::DoNotOptimize(w.data().data());
  }
  state.SetLabel(c.name);
  state.SetItemsProcessed(state.iterations());
  // The buffer is emptied at the start of each iteration, so after the loop it holds exactly one
  // encoded command and its size is the bytes per iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(w.data().size()));
}

}  // namespace

BENCHMARK(BM_DecodeAmf0Cmd)->DenseRange(0, 3);
BENCHMARK(BM_EncodeCommand)->DenseRange(0, 3);
