// DecodeAmf0Cmd over one command message body per input.
#include "fuzz/amf_fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  pacelens::amf::fuzz::withoutPerInputLeakCheck(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pacelens;
  // Static, so the session object outlives a single input.
  static amf::fuzz::SessionDecoder session;
  MemoryReader r(std::span<const uint8_t>(data, size));
  auto [cmd, err] = session.next().DecodeAmf0Cmd(r);
  // A non-empty result must contain "cmd", even when decoding returned an error; the trap turns a
  // violation into a crash the fuzzer records.
  if (!cmd.empty() && !cmd.contains("cmd")) __builtin_trap();
  return 0;
}
