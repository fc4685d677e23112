// kmp-test-server: the loopback KMP test server as a program, for benchmarks and manual
// runs. Prints "LISTEN port" once ready, then serves until the first session is done
// (-once) or until killed.
//
//   kmp-test-server [-port P] [-frames N] [-file F.flv] [-paced] [-once]
//                   [-reply ack|audio|error|end] [-silent]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "loopback/kmp_server.h"

int main(int argc, char** argv) {
  using namespace pacelens::loopback;
  KmpServerOptions options;
  options.generatedFrames = 250;
  std::string port = "0";
  bool once = false;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "-port" && next) {
      port = argv[++i];
    } else if (arg == "-frames" && next) {
      options.generatedFrames = std::atoi(argv[++i]);
    } else if (arg == "-file" && next) {
      options.flvFile = argv[++i];
    } else if (arg == "-paced") {
      options.paced = true;
    } else if (arg == "-once") {
      once = true;
    } else if (arg == "-silent") {
      options.silent = true;
    } else if (arg == "-reply" && next) {
      const std::string r = argv[++i];
      if (r == "ack")
        options.reply = KmpReply::kAck;
      else if (r == "audio")
        options.reply = KmpReply::kAudio;
      else if (r == "error")
        options.reply = KmpReply::kError;
      else if (r == "end")
        options.reply = KmpReply::kEnd;
      else
        return std::fprintf(stderr, "unknown reply %s\n", r.c_str()), 2;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (const char* prefix = std::getenv("PACELENS_KMP_DIGEST_PREFIX")) {
    options.digestPrefix = prefix;
  }
  KmpServer server(options);
  if (pacelens::Error err = server.Start("127.0.0.1", port)) {
    std::printf("ERROR %s\n", err.text().c_str());
    return 1;
  }
  std::printf("LISTEN %u\n", server.port());
  std::fflush(stdout);
  if (!once) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  // Done once the first session has sent everything and its client said goodbye or
  // went away.
  while (!server.WaitFor(
      [](const std::vector<KmpSessionRecord>& s) {
        return !s.empty() && (s[0].closingFrame || s[0].readEnded);
      },
      std::chrono::seconds(1))) {
  }
  auto s = server.sessions();
  std::printf("DONE tags %llu bytes %llu\n", (unsigned long long)s[0].tagsSent,
              (unsigned long long)s[0].bytesSent);
  std::fflush(stdout);
  server.Stop();
  return 0;
}
