/*
 * Plays an RTMP URL and logs each packet until ReadMessage fails, the loop's one way out. The
 * session goes with its unique_ptr on either return.
 */
#include "protocol/rtmp/rtmp.h"
#include "tools/pacelens/play.h"
#include "tools/pacelens/report.h"
#include "utils/log/log.h"

namespace pacelens {

void playRtmp(const std::string& url) {
  std::unique_ptr<rtmp::Rtmp> session = rtmp::NewRtmp();
  if (Error err = session->Connect(url, false)) {
    log::Error("rtmp play %s error, %s\n", url, err);
    return;
  }
  while (true) {
    auto [pkt, err] = session->ReadMessage();
    if (err) {
      log::Error("rtmp ReadMessage error, %v", err);
      return;
    }
    logPrint("rtmp", pkt);
  }
}

}  // namespace pacelens
