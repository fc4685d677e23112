/*
 * Runs nginx for the lifetime of an object: the constructor starts it through a script and records
 * the outcome in ok and why, and the destructor ends it through the pid file in its folder. In
 * between, waitForPlayer polls the statistics page on a port chosen here.
 */
#include "tests/support/nginx_rtmp.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/peer_process.h"
#include "tests/support/subprocess.h"
#include "tests/support/timing.h"

namespace pacelens::test {

NginxRtmp::NginxRtmp(const std::string& scripts, const std::string& work, uint16_t port,
                     NginxRtmpOptions options)
    : dir_(work + "/nginx") {
  // Clearing the folder also removes an old pid file, which the destructor could otherwise take
  // for this nginx's.
  std::filesystem::remove_all(dir_);
  statPort_ = freePort();
  // env passes the first two settings to the script as environment variables; the rest are
  // positional, so the TLS values must follow the port.
  std::vector<std::string> argv = {"env",
                                   "STAT_PORT=" + std::to_string(statPort_),
                                   "CONNECTIONS=" + std::to_string(options.connections),
                                   scripts + "/rtmp-nginx-start",
                                   dir_,
                                   std::to_string(port)};
  if (options.tls != nullptr) {
    argv.insert(argv.end(),
                {std::to_string(options.tlsPort), options.tls->serverCert, options.tls->serverKey});
  }
  // The script gives nginx up to the hang guard to listen.
  auto r = testing::runProgram(argv, 2 * kHangGuard);
  // why takes the script's error output in either case, so ok is what tells success.
  ok = r.exitCode == 0;
  why = r.err;
}

bool NginxRtmp::waitForPlayer(const std::string& stream, std::chrono::milliseconds limit) const {
  return waitForHttp(
      statPort_, "/stat",
      [&](const std::string& xml) {
        const size_t at = xml.find("<name>" + stream + "</name>");
        if (at == std::string::npos) return false;
        // If the closing tag is missing, the length is very large and substr takes the rest of the
        // text.
        const std::string one = xml.substr(at, xml.find("</stream>", at) - at);
        size_t clients = 0, publishers = 0;
        for (size_t p = one.find("<client>"); p != std::string::npos;
             p = one.find("<client>", p + 1)) {
          ++clients;
        }
        for (size_t p = one.find("<publishing/>"); p != std::string::npos;
             p = one.find("<publishing/>", p + 1)) {
          ++publishers;
        }
        // Publishers appear among the clients, so two clients with one publishing mark mean one
        // player.
        return clients > publishers;
      },
      limit);
}

NginxRtmp::~NginxRtmp() {
  const pid_t pid = pid_t(std::strtol(readText(dir_ + "/nginx.pid").c_str(), nullptr, 10));
  // This also returns when the signal cannot be sent, for instance because nginx has already
  // exited.
  if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return;
  // Wait until it has gone: on its way out it removes its pid file, and the next test
  // clears this folder.
  const auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
  // The wait gives up after the hang guard, so an nginx that does not exit cannot block the test
  // run for good.
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace pacelens::test
