/*
 * Runs a peer program in the background and lets a test wait for what that peer does: exit,
 * listen, be connected to, write a text or answer over HTTP. A PeerProcess owns at most one child,
 * and a positive pid_ means that child has not been reaped yet. Wait is the place that reaps it,
 * and Stop, which the destructor and move assignment use, goes through Wait. The free functions
 * hold no state and poll with a short sleep until their limit passes.
 */
#include "tests/support/peer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "net/tcp_conn.h"

namespace pacelens::test {

PeerProcess PeerProcess::Start(const std::vector<std::string>& argv, const std::string& logPath) {
  PeerProcess p;
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the exec; the array must end with a
  // null pointer for execvp.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int null = open("/dev/null", O_RDONLY);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    if (null >= 0) dup2(null, 0);
    // A process group of its own keeps a Ctrl-C at the terminal from reaching the child directly.
    setpgid(0, 0);
    execvp(args[0], args.data());
    // Reached only when execvp fails, for instance on an unknown program. Wait then reports exit
    // code 127, although Start returned a pid.
    _exit(127);
  }
  p.pid_ = pid;
  return p;
}

PeerProcess& PeerProcess::operator=(PeerProcess&& o) noexcept {
  if (this != &o) {
    // The child held so far is ended first, since overwriting pid_ would leave it running with no
    // owner.
    Stop();
    pid_ = o.pid_;
    exit_ = o.exit_;
    o.pid_ = -1;
  }
  return *this;
}

bool PeerProcess::Wait(std::chrono::milliseconds limit) {
  // With no child left there is nothing to wait for, and exit_ keeps its earlier value, so Wait
  // and Stop can be repeated.
  if (pid_ <= 0) return true;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    // WNOHANG makes this a poll. It comes before the time check, so a limit of zero still notices
    // a child that has already ended.
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
      return true;
    }
    // waitpid has no such child to report, so its status is lost and -1 stands in for it.
    if (r < 0) {
      pid_ = -1;
      exit_ = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void PeerProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!Wait(std::chrono::seconds(1))) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

uint16_t freePort() {
  // Port 0 lets the kernel choose the port; a result of 0 means that listening failed.
  auto [l, err] = net::TcpListener::Listen("127.0.0.1", 0);
  return err ? 0 : l->port();
}

namespace {

// Waits for a line of /proc/net/tcp ("sl local_address rem_address st ...") in the given
// state whose local (or remote) address has the port.
bool waitSocket(uint16_t port, const char* state, bool remote, std::chrono::milliseconds limit) {
  char want[16];
  // The table shows ports as four upper-case hex digits after the address: port 8080 gives
  // ":1F90", which matches the end of "0100007F:1F90".
  snprintf(want, sizeof want, ":%04X", port);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string sl, local, rem, st;
      fields >> sl >> local >> rem >> st;
      const std::string& addr = remote ? rem : local;
      if (st == state && addr.size() > 5 && addr.compare(addr.size() - 5, 5, want) == 0) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

bool waitListening(uint16_t port, std::chrono::milliseconds limit) {
  return waitSocket(port, "0A", false, limit);  // LISTEN
}

bool waitConnected(uint16_t port, std::chrono::milliseconds limit) {
  return waitSocket(port, "01", true, limit);  // ESTABLISHED, seen from the client
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool waitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (readText(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string httpGet(uint16_t port, const std::string& path) {
  auto [conn, err] = net::DialTcp("127.0.0.1", std::to_string(port));
  // Callers that poll get the same empty string for a refused connection as for a bad answer.
  if (err) return {};
  conn->SetReadDeadline(net::Conn::Clock::now() + std::chrono::seconds(5));
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (conn->Write({reinterpret_cast<const uint8_t*>(request.data()), request.size()}).err) {
    return {};
  }
  std::string response;
  uint8_t buf[4096];
  for (int i = 0; i < 4096; i++) {  // at most 16 MB
    IoResult r = conn->Read(buf);
    // Appended before the error check, because a read may bring the last bytes together with the
    // end of the stream.
    response.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err) break;
  }
  conn->Close();
  if (response.compare(0, 9, "HTTP/1.1 ") != 0 && response.compare(0, 9, "HTTP/1.0 ") != 0)
    return {};
  // The nine characters matched above put the status code at offset 9.
  if (response.compare(9, 3, "200") != 0) return {};
  const size_t body = response.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : response.substr(body + 4);
}

std::string SeriesValue(const std::string& page, const std::string& name,
                        const std::string& shown) {
  size_t at = 0;
  // The newline and the brace make the name match whole, at the start of a line, so a longer name
  // with the same beginning is passed over.
  while ((at = page.find("\n" + name + "{", at)) != std::string::npos) {
    const size_t end = page.find('\n', at + 1);
    const std::string line = page.substr(at + 1, end - at - 1);
    // Stays on the newline rather than after it, so that the next line can match too. On a last
    // line without one this is npos, and the next find ends the loop.
    at = end;
    if (line.find("stream=\"" + shown + "\"") != std::string::npos) {
      return line.substr(line.rfind(' ') + 1);
    }
  }
  return {};
}

bool waitForHttp(uint16_t port, const std::string& path,
                 const std::function<bool(const std::string& body)>& pred,
                 std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // pred also sees the empty body of a failed request, so it must cope with one.
    if (pred(httpGet(port, path))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace pacelens::test
