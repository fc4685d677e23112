/*
 * Picks the AMF0 or AMF3 codec for a single value and turns an RTMP command body into a map keyed
 * by parameter name. The command reader decodes the name first, uses it to find a row of the
 * command table, then decodes one AMF0 value for each name in that row. The tables are constant,
 * while the read position lives in the ByteSource, so values have to be taken in wire order.
 */
#include "protocol/amf/amf.h"

namespace pacelens::amf {

namespace {

using Schema = std::unordered_map<std::string, std::vector<std::string>>;

// The order inside a row is the wire order: DecodeAmf0Cmd assigns values by position, so swapping
// two names would swap their values.
const Schema kCommandSchema = {
    {"_result", {"transID", "cmdObj", "infoObj", "streamId"}},
    {"_error", {"transID", "cmdObj", "infoObj", "streamId"}},
    {"onStatus", {"transID", "cmdObj", "infoObj"}},
    {"releaseStream", {"transID", "cmdObj", "streamName"}},
    {"getStreamLength", {"transID", "cmdObj", "streamId"}},
    {"getMovLen", {"transID", "cmdObj", "streamId"}},
    {"FCPublish", {"transID", "cmdObj", "streamName"}},
    {"FCUnpublish", {"transID", "cmdObj", "streamName"}},
    {"onFCPublish", {"transID", "cmdObj", "infoObj"}},
    {"connect", {"transID", "cmdObj", "args"}},
    {"createStream", {"transID", "cmdObj", "args"}},
    {"call", {"transID", "cmdObj", "args"}},
    {"close", {"transID", "cmdObj"}},
    {"play", {"transID", "cmdObj", "streamName", "start", "duration", "reset"}},
    {"play2", {"transID", "cmdObj", "params"}},
    {"deleteStream", {"transID", "cmdObj", "streamId"}},
    {"closeStream", {"transID", "cmdObj"}},
    {"receiveAudio", {"transID", "cmdObj", "bool"}},
    {"receiveVideo", {"transID", "cmdObj", "bool"}},
    {"publish", {"transID", "cmdObj", "streamName", "type"}},
    {"seek", {"transID", "cmdObj", "ms"}},
    {"pause", {"transID", "cmdObj", "pause", "ms"}},
};

const Schema kDataSchema = {
    {"@setDataFrame", {"method", "dataObj"}},
    {"onFI", {"info"}},
    {"onMetaData", {"dataObj"}},
    {"|RtmpSampleAccess", {"bool1", "bool2"}},
};

}  // namespace

const Schema& CommandSchema() { return kCommandSchema; }
const Schema& DataSchema() { return kDataSchema; }

std::pair<Value, Error> Decoder::Decode(ByteSource& r, Version ver) {
  switch (ver) {
    case kAmf0:
      return DecodeAmf0(r);
    case kAmf3:
      return DecodeAmf3(r);
    default:
      return {Value(), Errorf("decode amf: unsupported version %d", ver)};
  }
}

std::pair<size_t, Error> Encoder::Encode(ByteSink& w, const Value& val, Version ver) const {
  switch (ver) {
    case kAmf0:
      return EncodeAmf0(w, val);
    case kAmf3:
      return EncodeAmf3(w, val);
    default:
      return {0, Errorf("encode amf: unsupported version %d", ver)};
  }
}

std::pair<Amf0Cmd, Error> Decoder::DecodeAmf0Cmd(ByteSource& r) {
  auto [name, err] = Decode(r, kAmf0);
  // A string whose length or bytes cannot be read still arrives as an empty string, so it passes
  // the test below, misses the table and is returned with err. A missing marker or a value of
  // another type stops at the test.
  auto shared = name.sharedString();
  if (!shared) return {Amf0Cmd(), Error("not a amf command")};

  Amf0Cmd cmd;
  cmd.emplace("cmd", name);
  auto row = kCommandSchema.find(*shared);
  // A command without a row is returned with "cmd" alone, and its parameters stay unread in r.
  if (row == kCommandSchema.end()) return {std::move(cmd), err};

  for (const std::string& param : row->second) {
    auto [val, perr] = Decode(r, kAmf0);
    // Stored before the error check, so the parameter that failed is present too. A play body
    // ending after transID 4, a null and "cam" gives start as null, while duration and reset are
    // absent.
    cmd.insert_or_assign(param, std::move(val));
    if (perr) {
      // A body that ends where the next value would start is a command sent without
      // its optional trailing parameters.
      if (isEOF(perr)) return {std::move(cmd), {}};
      return {std::move(cmd), perr};
    }
  }
  return {std::move(cmd), {}};
}

}  // namespace pacelens::amf
