// The serving side of KMP, beside the playing side in kmp.h: the server reads the
// client's opening block and its request, checks the digest over the request's path,
// answers with frames (an ack and the stream, an error text, or the closing frame) and
// reads the client's frames (keep-alives, the closing frame) until it goes. The
// connection is any byte stream: the caller accepts it (a KCP session) and owns it.
//
//   kmp::ServerSession s(session, session, prefix);
//   if (s.ReadRequest() || !s.digestOk()) ...refuse...
//   std::vector<uint8_t> batch;
//   kmp::AppendFrame(batch, kmp::kFrameAck);
//   flv::AppendTag(batch, tag);
//   s.Write(batch);
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/flv/flv.h"
#include "protocol/kmp/kmp.h"
#include "utils/error.h"
#include "utils/io.h"

namespace pacelens::kmp {

// A frame with no timestamp: the type and its data (a control frame's text, if any).
void AppendFrame(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> data = {});
void AppendTextFrame(std::vector<uint8_t>& out, uint8_t type, std::string_view text);

class ServerSession {
 public:
  // Reads from in through a buffer of its own and writes to out; neither is owned.
  ServerSession(ByteSource& in, ByteSink& out, std::string digestPrefix);

  // Reads the opening block, then the request frame: "opening block: %s" or
  // "request: %s" when one of them cannot be read.
  Error ReadRequest();
  // The 46 bytes as received (empty until read).
  const std::vector<uint8_t>& opening() const { return opening_; }
  uint8_t requestType() const { return requestType_; }
  const std::string& requestUrl() const { return requestUrl_; }
  // The block's magic, and its digest: MD5 of the prefix, the block's createTime, "-"
  // and the decoded path of the request's URL.
  bool digestOk() const { return digestOk_; }

  // Frames in one write.
  Error Write(std::span<const uint8_t> frames);
  // The next frame from the client after the request.
  std::pair<flv::Tag, Error> ReadFrame();

 private:
  BufferedReader in_;
  ByteSink& out_;
  std::string digestPrefix_;
  std::vector<uint8_t> opening_;
  uint8_t requestType_ = 0xFF;
  std::string requestUrl_;
  bool digestOk_ = false;
};

}  // namespace pacelens::kmp
