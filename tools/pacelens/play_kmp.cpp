/*
 * Plays a KMP URL and logs each packet until a read fails. The digest prefix is fetched first, so
 * without it no session is built.
 */
#include <memory>

#include "protocol/kmp/kmp.h"
#include "tools/pacelens/play.h"
#include "tools/pacelens/report.h"
#include "utils/log/log.h"

namespace pacelens {

void playKmp(const std::string& url) {
  std::string prefix;
  if (Error err = kmp::DigestPrefixFromEnv(prefix)) {
    log::Error("kmp play error, %v", err);
    return;
  }
  kmp::Kmp session(NewBaseClient("kmp"), std::make_shared<kmp::DataQueue>(2048),
                   std::make_shared<kmp::DoneSignal>(), 10);
  session.digestPrefix = prefix;
  if (Error err = session.connect(url, false)) {
    log::Error("kmp play error, %v", err);
    return;
  }
  while (true) {
    AVPacket pkt;
    if (Error err = session.ReadMessage(pkt)) {
      log::Error("kmp ReadMessage error, %v", err);
      break;
    }
    logPrint("kmp", pkt);
  }
  // A failed read is the one way here; a failed connect returns earlier, without Close.
  session.Close();
}

}  // namespace pacelens
