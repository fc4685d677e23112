// pacelens: plays a live stream over RTMP, HTTP-FLV, WebSocket-FLV or KMP and reports
// the timing of every message the server sends.
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <string>
#include <string_view>

#include "tools/pacelens/play.h"
#include "tools/pacelens/report.h"
#include "utils/format.h"
#include "utils/log/log.h"

namespace {

constexpr std::string_view kBanner = "pacelens v0.1.4 live stream timing inspector\r\n";

void printUsage() {
  pacelens::log::Error("pacelens rtmp|kmp|http|ws://serverip/live/stream(.flv)");
  pacelens::log::Error("pacelens rtmp|kmp|http|ws://serverip/live/stream(.flv) -an");
  pacelens::log::Error("or");
  pacelens::log::Error("pacelens rtmp|kmp|http|ws://serverip/live/stream(.flv) -vn");
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pacelens;
  const std::string_view first = argc < 2 ? std::string_view() : argv[1];
  if (argc < 2 || first == "-h" || first == "--help") {
    printUsage();
    return 0;
  }
  (void)!::write(2, kBanner.data(), kBanner.size());
  if (first == "--version") return 0;

  const std::string url = argv[1];
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    log::Error("url parse error, %s", Format("parse \"%s\": %s", url, parsed.error().message()));
    return 0;
  }

  if (argc > 2) {
    const std::string_view option = argv[2];
    if (option == "-an") {
      report().ignoreAudio = true;
    } else if (option == "-vn") {
      report().ignoreVideo = true;
    }
  }

  std::string scheme(parsed->scheme());
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }

  if (scheme == "rtmp") {
    playRtmp(url);
  } else if (startsWith(scheme, "http") || startsWith(scheme, "ws")) {
    playFlv(url, scheme, std::string(parsed->host_address()));
  } else if (startsWith(scheme, "kmp")) {
    playKmp(url);
  }
  return 0;
}
