/*
 * Serves one KMP client over a borrowed byte stream: the opening block and request come first,
 * then frames flow both ways. ReadRequest must run before ReadFrame, since both consume the same
 * buffered input in order.
 */
#include "protocol/kmp/server.h"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "utils/bytes.h"
#include "utils/format.h"

namespace pacelens::kmp {

void AppendFrame(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> data) {
  flv::AppendTag(out, flv::Tag::View(type, 0, data));
}

void AppendTextFrame(std::vector<uint8_t>& out, uint8_t type, std::string_view text) {
  AppendFrame(out, type, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// The buffer may hold bytes read ahead, so later input must come through this session, not
// directly from in.
ServerSession::ServerSession(ByteSource& in, ByteSink& out, std::string digestPrefix)
    : in_(in), out_(out), digestPrefix_(std::move(digestPrefix)) {}

Error ServerSession::ReadRequest() {
  std::vector<uint8_t> block(kOpeningBlockSize);
  if (Error err = ReadFull(in_, block)) return Errorf("opening block: %s", err);
  opening_ = std::move(block);
  auto [request, err] = flv::ParseTag(in_);
  requestType_ = request.type;
  requestUrl_.assign(request.data.begin(), request.data.end());
  if (err) return Errorf("request: %s", err);

  // Only the request tells the path that the digest covers.
  //  0      4    5    6              14                                 46
  //  | KMP! | 00 | 01 | createTime   | digest: 32 lower-case hex chars  |
  auto parsed = boost::urls::parse_uri_reference(requestUrl_);
  // path() decodes percent escapes, so /a%20b is hashed as "/a b"; an unparsable URL gives an
  // empty path.
  const std::string path = parsed ? std::string(parsed->path()) : std::string();
  const auto createTime = static_cast<int64_t>(be::Uint64(&opening_[6]));
  const std::vector<uint8_t> want = OpeningBlock(digestPrefix_, createTime, path);
  // createTime is copied from the block, so only the magic and digest can differ; a mismatch is
  // reported through digestOk_, not as an error.
  digestOk_ = std::equal(want.begin(), want.end(), opening_.begin());
  return {};
}

Error ServerSession::Write(std::span<const uint8_t> frames) { return out_.Write(frames).err; }

std::pair<flv::Tag, Error> ServerSession::ReadFrame() { return flv::ParseTag(in_); }

}  // namespace pacelens::kmp
