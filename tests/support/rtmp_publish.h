// Publishing with our own RTMP session in tests: the tags a function gives, as fast as
// the server takes them.
#pragma once

#include <string>

#include "protocol/flv/flv.h"
#include "protocol/rtmp/rtmp.h"
#include "utils/error.h"

namespace pacelens::test {

// Publishes to url the tags that next gives (bool next(flv::Tag&), false at the end); the
// session closes at the end, which unpublishes.
template <typename Next>
Error PublishTags(const std::string& url, Next&& next) {
  auto session = rtmp::NewRtmp();
  if (Error err = session->Connect(url, true)) return err;
  flv::Tag tag;
  while (next(tag)) {
    AVPacket pkt;
    pkt.ChunkID = tag.type == 8 ? 4 : 6;
    pkt.TypeID = tag.type;
    pkt.Timestamp = tag.timestamp;
    pkt.StreamID = session->StreamID;
    pkt.Length = static_cast<uint32_t>(tag.data.size());
    pkt.Body = tag.data;
    if (Error err = session->WriteMessage(pkt)) return err;
  }
  return {};
}

}  // namespace pacelens::test
