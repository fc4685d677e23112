#include "protocol/rtmp/rtmp.h"

#include <boost/url/parse.hpp>
#include <cmath>
#include <utility>

#include "net/tls_conn.h"
#include "protocol/rtmp/handshake.h"
#include "utils/bytes.h"
#include "utils/format.h"
#include "utils/log/log.h"
#include "utils/scheme.h"
#include "utils/utils.h"

namespace pacelens::rtmp {

namespace {

// Protocol control and user control messages are one format-0 chunk on chunk stream 2,
// message stream 0, timestamp 0:
//
//   02 | 00 00 00 | length(3) | type(1) | 00 00 00 00 | payload (4 to 6 bytes)
template <size_t N>
std::array<uint8_t, 12 + N> controlMessage(uint8_t type) {
  std::array<uint8_t, 12 + N> m{};
  m[0] = 0x02;
  m[6] = static_cast<uint8_t>(N);
  m[7] = type;
  return m;
}

std::array<uint8_t, 18> pingRequest(uint32_t timestamp) {
  auto m = controlMessage<6>(4);
  m[13] = 6;  // Ping Request
  be::PutUint32(m.data() + 14, timestamp);
  return m;
}

// A number from the network as the integer it stands for, truncated toward zero; values
// no integer can hold read as 0.
int64_t truncate(double v) {
  if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return 0;
  return static_cast<int64_t>(v);
}

std::string withoutSlashes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '/') out.push_back(c);
  }
  return out;
}

std::string parseError(std::string_view text, const boost::system::error_code& ec) {
  return Format("parse \"%s\": %s", text, ec.message());
}

const amf::Object& emptyObject() {
  static const amf::Object empty;
  return empty;
}

// A string property; absent or of another type reads as empty.
std::string stringOf(const amf::Object& obj, std::string_view key) {
  const amf::Value* v = obj.Find(key);
  const std::string* s = v ? v->asString() : nullptr;
  return s ? *s : std::string();
}

amf::Object statusObject(std::string_view level, std::string_view code, std::string desc) {
  amf::Object o;
  o.Set("level", std::string(level));
  o.Set("code", std::string(code));
  o.Set("description", std::move(desc));
  return o;
}

// The length of the RTMP scheme and "://" that text begins with, 0 for none.
size_t rtmpSchemeAt(std::string_view text) {
  for (const Scheme& s : Schemes()) {
    if (s.family == SchemeFamily::kRtmp && text.starts_with(s.name) &&
        text.substr(s.name.size()).starts_with("://")) {
      return s.name.size() + 3;
    }
  }
  return 0;
}

}  // namespace

bool splitRtmpUrl(std::string_view url, UrlParts& parts) {
  // The scheme is matched in any case (URL schemes are case-insensitive); everything
  // else, the scheme in tcUrl included, stays as written. ASCII lower-casing keeps every
  // offset, so positions found in `lower` index `url`.
  const std::string lower = ToLowerAscii(url);
  // The leftmost "rtmp://" or "rtmps://" that can start a match wins; "." stops at a
  // line feed.
  for (size_t p = 0; p < lower.size(); p++) {
    const size_t scheme = rtmpSchemeAt(std::string_view(lower).substr(p));
    if (scheme == 0) continue;
    const size_t start = p + scheme;
    size_t end = url.find('\n', start);
    if (end == std::string_view::npos) end = url.size();
    const std::string_view rest = url.substr(start, end - start);
    if (rest.size() < 5) continue;  // the shortest match is a/b/c
    // Greedy groups: the name follows the last "/" that leaves it non-empty, the
    // application the last "/" that leaves the host and the application non-empty.
    const size_t j = rest.rfind('/', rest.size() - 2);
    if (j == std::string_view::npos || j < 3) continue;
    const size_t i = rest.rfind('/', j - 2);
    if (i == std::string_view::npos || i < 1) continue;
    parts.tcUrl = std::string(url.substr(p, scheme + j));
    parts.host = std::string(rest.substr(0, i));
    parts.app = std::string(rest.substr(i + 1, j - i - 1));
    parts.name = std::string(rest.substr(j + 1));
    return true;
  }
  return false;
}

Rtmp::Rtmp() : BaseClient(NewBaseClient("rtmp")) {}

Rtmp::~Rtmp() {
  pingTimer.Close();
  if (conn) conn->Close();  // also wakes the background reader and a blocked ping
  if (pushReader_.joinable()) pushReader_.join();
  pingTimer = Timer();  // waits for a ping in flight
}

std::unique_ptr<Rtmp> NewRtmp() { return std::make_unique<Rtmp>(); }

void Rtmp::setConn(std::shared_ptr<net::Conn> c) {
  conn = std::move(c);
  writer = std::make_shared<SerialWriter>(conn);
  bufReader = std::make_unique<BufferedReader>(*conn, BufferedReader::kDefaultSize);
}

// ---------------------------------------------------------------------------------
// Connect, read loop, dispatch

Error Rtmp::Connect(const std::string& url, bool publish) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return Error(ErrorKind::kUrl, parseError(url, parsed.error()));
  const Scheme* scheme = FindScheme(parsed->scheme());
  if (scheme == nullptr || scheme->family != SchemeFamily::kRtmp) {
    return Error(ErrorKind::kUrl, "only RTMP protocol is supported");
  }
  // rtmps: the same session over TLS, verified as https is.
  const bool tls = scheme->tls;

  std::string port(parsed->port());
  if (port.empty()) port = std::to_string(scheme->defaultPort);
  const std::string host(parsed->host_address());
  const net::DialOptions dial{connectDeadline, onPhase};
  auto [c, dialErr] = tls ? net::DialTls(host, port, dial) : net::DialTcp(host, port, dial);
  if (dialErr) return Errorf("error connecting:%s", dialErr);
  setConn(std::shared_ptr<net::Conn>(std::move(c)));
  conn->SetReadDeadline(connectDeadline);
  if (onConn) onConn(conn);

  if (Error err = HandshakeClient(*conn, *writer)) return Errorf("handshake error:%s", err);

  UrlParts parts;
  if (!splitRtmpUrl(url, parts)) return Error(ErrorKind::kUrl, "error RTMP url format");
  Tcurl = parts.tcUrl;
  StreamHost = parts.host;
  StreamApp = parts.app;
  StreamName = parts.name;

  isOpen = false;
  IsPublisher = publish;
  if (Error err = sendConnect(StreamApp, Tcurl)) return err;

  // No deadline and no acknowledgements while the exchange runs.
  Error result;
  while (true) {
    auto [msg, err] = readOneMessage();
    if (err) {
      result = err;
      break;
    }
    if (Error herr = handleMessage(msg)) {
      result = herr;
      break;
    }
    if (isOpen) break;
  }
  conn->SetReadDeadline({});
  if (isOpen) ReportPhase(onPhase, Phase::kPlayStart);

  if (IsPublisher && backgroundReader) {
    pushReader_ = std::thread([this] {
      while (true) {
        auto [pkt, err] = ReadMessage();
        if (err) {
          log::Debug("Rtmp Push Client ReadMessage error %s", err);
          return;
        }
      }
    });
  }
  return result;
}

std::pair<AVPacket, Error> Rtmp::readOneMessage() {
  if (!conn) return {AVPacket(), Error("cannot ReadMessage, r.conn is nil")};
  return ReadChunk(*bufReader, inChunkSize, inMessages, InBytes);
}

std::pair<AVPacket, Error> Rtmp::ReadMessage() {
  if (!conn) return {AVPacket(), Error("cannot ReadMessage, r.conn is nil")};

  const uint32_t received = static_cast<uint32_t>(InBytes);
  if (windowAckSize != 0 && received - ackSize >= windowAckSize / 2) {
    sendACK(received);  // a failed acknowledgement shows up on the next read
    ackSize = received;
  }

  if (!tmpAggregateMessage) {
    net::Conn::Clock::time_point deadline = std::exchange(readDeadline, {});
    while (true) {
      // A fixed point in time: the whole next message must be in by then.
      if (deadline == net::Conn::Clock::time_point{})
        deadline = net::Conn::Clock::now() + readTimeout;
      conn->SetReadDeadline(std::exchange(deadline, {}));
      auto [msg, err] = ReadChunk(*bufReader, inChunkSize, inMessages, InBytes);
      if (err) return {AVPacket(), err};
      if (msg.Length == 0) continue;
      if (msg.TypeID == 8 || msg.TypeID == 9 || msg.TypeID == 18) return {std::move(msg), Error()};
      if (msg.TypeID == 22) {
        tmpAggregateMessage = std::move(msg);
        break;
      }
      if (Error herr = handleMessage(msg)) return {AVPacket(), herr};
    }
  }
  return nextAggregateMessage();
}

void Rtmp::finishAggregate() {
  tmpAggregateMessage.reset();
  tmpAggregateOffset = 0;
  tmpAggregateAudioTs = 0;
  tmpAggregateVideoTs = 0;
}

// Aggregate body, a sequence of records:
//
//   type(1) | data size(3) | timestamp low 24 bits(3) | timestamp high 8 bits(1) |
//   stream id(3) | data(data size) | back pointer(4)
std::pair<AVPacket, Error> Rtmp::nextAggregateMessage() {
  const AVPacket& agg = *tmpAggregateMessage;
  const uint64_t have = agg.Body.size();
  const uint64_t offset = tmpAggregateOffset;
  if (offset + 11 > have) {
    return {AVPacket(),
            Errorf(ErrorKind::kProtocol, "parser Aggregate Message error,need=%d have=%d",
                   offset + 11, have)};
  }
  const uint8_t* h = agg.Body.data() + offset;
  AVPacket sub;
  sub.TypeID = h[0];
  sub.Length = be::Uint24(h + 1);
  sub.ChunkID = agg.ChunkID;
  sub.StreamID = 0;
  sub.Timestamp = agg.Timestamp;
  const uint32_t ts = be::Uint24(h + 4) | uint32_t(h[7]) << 24;
  // The first audio and the first video record take the aggregate's timestamp; later
  // ones keep their distance from that first one.
  if (sub.TypeID == 8) {
    if (tmpAggregateAudioTs == 0) tmpAggregateAudioTs = ts;
    sub.Timestamp += ts - tmpAggregateAudioTs;
  } else if (sub.TypeID == 9) {
    if (tmpAggregateVideoTs == 0) tmpAggregateVideoTs = ts;
    sub.Timestamp += ts - tmpAggregateVideoTs;
  }
  const uint64_t need = offset + 11 + sub.Length;
  if (need > have) {
    return {AVPacket(), Errorf(ErrorKind::kProtocol,
                               "parser Aggregate Message error,need=%d have=%d", need, have)};
  }
  sub.Body = agg.Body.subspan(offset + 11, sub.Length);
  // A last record without its back pointer still ends the aggregate.
  const uint64_t next = need + 4;
  if (next >= have) {
    finishAggregate();
  } else {
    tmpAggregateOffset = static_cast<uint32_t>(next);
  }
  return {std::move(sub), Error()};
}

Error Rtmp::handleMessage(const AVPacket& msg) {
  switch (msg.TypeID) {
    case 1: {  // Set Chunk Size
      // Without the new size the chunks that follow cannot be read correctly.
      if (msg.Body.size() < 4) {
        return Errorf(ErrorKind::kProtocol, "RTMP Set Chunk Size message of %d bytes is too short",
                      msg.Body.size());
      }
      const uint32_t size = be::Uint32(msg.Body.data());
      if (size == 0) return Error(ErrorKind::kProtocol, "RTMP peer set chunk size 0");
      inChunkSize = size;
      return {};
    }
    case 4:
      return rtmpEventHandler(msg);
    case 5:  // Window Acknowledgement Size; a short one is ignored
      if (msg.Body.size() >= 4) windowAckSize = be::Uint32(msg.Body.data());
      return {};
    case 17:
    case 20:
      return rtmpInvokeHandler(msg);
    default:  // Abort, Acknowledgement, Set Peer Bandwidth, media, data, aggregate
      return {};
  }
}

Error Rtmp::rtmpInvokeHandler(const AVPacket& msg) {
  std::span<const uint8_t> body = msg.Body;
  if (msg.TypeID == 17 && !body.empty()) body = body.subspan(1);  // AMF3 command: format byte
  MemoryReader reader(body);
  auto decoded = amfDecoder.DecodeAmf0Cmd(reader);
  if (decoded.second) return decoded.second;
  const amf::Amf0Cmd& cmd = decoded.first;

  auto find = [&cmd](const char* key) -> const amf::Value* {
    auto it = cmd.find(key);
    return it == cmd.end() ? nullptr : &it->second;
  };
  // Values of another type than expected count as absent.
  double transID = 0;
  if (const amf::Value* v = find("transID"); v && v->asNumber()) transID = *v->asNumber();
  double streamID = msg.StreamID;
  if (const amf::Value* v = find("streamId"); v && v->asNumber()) streamID = *v->asNumber();
  std::string streamName;
  if (const amf::Value* v = find("streamName"); v && v->asString()) streamName = *v->asString();
  bool pause = false;
  if (const amf::Value* v = find("pause"); v && v->asBool()) pause = *v->asBool();
  const amf::Object* cmdObj = &emptyObject();
  if (const amf::Value* v = find("cmdObj"); v && v->asObject()) cmdObj = v->asObject();
  const amf::Object* infoObj = &emptyObject();
  if (const amf::Value* v = find("infoObj")) {
    if (v->asObject()) {
      infoObj = v->asObject();
    } else if (v->asNumber()) {
      streamID = *v->asNumber();  // a createStream result: the id follows a null object
    }
  }
  const amf::Object* args = &emptyObject();
  if (const amf::Value* v = find("args"); v && v->asObject()) args = v->asObject();

  const std::string& name = *cmd.at("cmd").asString();
  if (name == "_error") return onError(*infoObj);
  if (name == "onStatus") return onStatus(*infoObj);
  if (name == "_result") return onResult(*cmdObj, *infoObj, transID, streamID);
  if (name == "connect") return onConnect(*cmdObj, *args, transID);
  if (name == "createStream") {
    if (Error cerr = onCreateStream(transID)) log::Info("Rtmp create stream error:%s", cerr);
    return {};
  }
  if (name == "FCUnpublish") PlayStopped = true;
  if (name == "closeStream" || name == "deleteStream") {
    PlayStopped = true;
    return onDeleteStream(transID, streamID);
  }
  if (name == "play") return onPlay(streamName);
  if (name == "publish") return onPublish(streamName);
  if (name == "pause") return onPause(pause);
  return {};  // releaseStream and anything unknown
}

// ---------------------------------------------------------------------------------
// Protocol control and user control messages

Error Rtmp::writeControl(std::span<const uint8_t> msg) {
  if (!writer) return Error("cannot write, r.conn is nil");
  return writer->Write(msg).err;
}

Error Rtmp::sendSetChunkSize(uint32_t size) {
  auto m = controlMessage<4>(1);
  be::PutUint32(m.data() + 12, size);
  return writeControl(m);
}

Error Rtmp::sendACK(uint32_t sequence) {
  auto m = controlMessage<4>(3);
  be::PutUint32(m.data() + 12, sequence);
  return writeControl(m);
}

Error Rtmp::sendWindowACK(uint32_t size) {
  auto m = controlMessage<4>(5);
  be::PutUint32(m.data() + 12, size);
  return writeControl(m);
}

Error Rtmp::sendSetPeerBandwidth(uint32_t size, uint8_t limitType) {
  auto m = controlMessage<5>(6);
  be::PutUint32(m.data() + 12, size);
  m[16] = limitType;
  return writeControl(m);
}

Error Rtmp::sendStreamStatus(uint16_t event, uint32_t streamID) {
  auto m = controlMessage<6>(4);
  m[12] = uint8_t(event >> 8);
  m[13] = uint8_t(event);
  be::PutUint32(m.data() + 14, streamID);
  return writeControl(m);
}

Error Rtmp::sendPingRequest() {
  return writeControl(pingRequest(static_cast<uint32_t>(nowMillis() - CreateTime)));
}

Error Rtmp::sendPingResponse(uint32_t timestamp) {
  auto m = controlMessage<6>(4);
  m[13] = 7;  // Ping Response
  be::PutUint32(m.data() + 14, timestamp);
  return writeControl(m);
}

// User Control body: event type(2) | event data(4). Only Ping Request needs an answer;
// a body too short to hold both is ignored like any other event.
Error Rtmp::rtmpEventHandler(const AVPacket& msg) {
  if (msg.Body.size() < 6) return {};
  const uint16_t event = uint16_t(msg.Body[0] << 8 | msg.Body[1]);
  if (event == 6) return sendPingResponse(be::Uint32(msg.Body.data() + 2));
  return {};
}

void Rtmp::keepAlive() {
  if (!writer) return;
  // The timer thread may outlive the session: it holds the writer, not the session.
  std::shared_ptr<SerialWriter> w = writer;
  const int64_t created = CreateTime;
  // A repeated connect restarts the pinging instead of adding a timer (the assignment
  // stops the old one).
  pingTimer = StartTimer(
      keepAlivePeriod,
      [w, created] { w->Write(pingRequest(static_cast<uint32_t>(nowMillis() - created))); },
      *keepAliveClock);
}

// ---------------------------------------------------------------------------------
// Commands, playing side

Error Rtmp::sendInvokeMessage(uint32_t streamID, const std::vector<amf::Value>& values) {
  MemoryWriter body;
  for (const amf::Value& v : values) {
    if (Error err = amfEncoder.Encode(body, v, amf::kAmf0).second) return err;
  }
  if (!writer) return Error("cannot write, r.conn is nil");
  AVPacket pkt;
  pkt.ChunkID = 3;
  pkt.TypeID = 20;
  pkt.Timestamp = 0;
  pkt.StreamID = streamID;
  pkt.Length = static_cast<uint32_t>(body.data().size());
  pkt.Body = body.data();
  return WriteChunk(*writer, otChunkSize, pkt);
}

Error Rtmp::WriteMessage(const AVPacket& pkt) {
  if (!writer) return Error("cannot write, r.conn is nil");
  return WriteChunk(*writer, otChunkSize, pkt);
}

Error Rtmp::sendConnect(const std::string& app, const std::string& tcUrl) {
  amf::Object obj;
  obj.Set("app", app);
  obj.Set("tcUrl", tcUrl);
  if (IsPublisher) {
    obj.Set("flashVer", "FMLE/3.0 (compatible; Lavf58.20.100)");
    obj.Set("type", "nonprivate");
  } else {
    obj.Set("flashVer", "LNX 9,0,124,2");
    obj.Set("fpad", false);
    obj.Set("capabilities", 15.0);
    obj.Set("audioCodecs", 4071.0);
    obj.Set("videoCodecs", 252.0);
    obj.Set("videoFunction", 1.0);
  }
  return sendInvokeMessage(0, {"connect", 1.0, std::move(obj)});
}

Error Rtmp::sendCreateStream(const std::string& streamName) {
  if (IsPublisher) {
    otChunkSize = inChunkSize;
    sendSetChunkSize(otChunkSize);
    sendInvokeMessage(0, {"releaseStream", 2.0, nullptr, streamName});
    sendInvokeMessage(0, {"FCPublish", 3.0, nullptr, streamName});
  }
  return sendInvokeMessage(0, {"createStream", 4.0, nullptr});
}

Error Rtmp::sendPlay(const std::string& streamName) {
  if (IsPublisher)
    return sendInvokeMessage(StreamID, {"publish", 5.0, nullptr, streamName, "live"});
  return sendInvokeMessage(StreamID, {"play", 5.0, nullptr, streamName});
}

Error Rtmp::onResult(const amf::Object& cmdObj, const amf::Object& infoObj, double transID,
                     double streamID) {
  if (transID == 1) {
    if (stringOf(infoObj, "code") == "NetConnection.Connect.Success") {
      sendWindowACK(windowAckSize);
      sendCreateStream(StreamName);
    }
  } else if (transID == 4) {
    StreamID = static_cast<uint32_t>(truncate(streamID));
    sendPlay(StreamName);
    ReportPhase(onPhase, Phase::kHandshake);
  }
  return {};
}

Error Rtmp::onStatus(const amf::Object& infoObj) {
  const std::string level = stringOf(infoObj, "level");
  const std::string code = stringOf(infoObj, "code");
  const std::string description = stringOf(infoObj, "description");
  log::Info("onStatus level=%s code=%s description=%s", level, code, description);
  if (level == "error")
    return Errorf(ErrorKind::kProtocol, "%s code=%s description=%s", level, code, description);
  if (code == "NetStream.Play.Stop") PlayStopped = true;
  if (code == "NetStream.Play.UnpublishNotify") {
    PlayStopped = true;
    return ErrEOF();
  }
  if (code == "NetStream.Publish.Start" || code == "NetStream.Play.Start") isOpen = true;
  return {};
}

Error Rtmp::onError(const amf::Object& infoObj) {
  return Errorf(ErrorKind::kProtocol, "%s code=%s description=%s", stringOf(infoObj, "level"),
                stringOf(infoObj, "code"), stringOf(infoObj, "description"));
}

// ---------------------------------------------------------------------------------
// Serving side

Error Rtmp::onConnect(const amf::Object& cmdObj, const amf::Object& args, double transID) {
  // Properties of an unexpected type are ignored, as if absent.
  if (const amf::Value* v = cmdObj.Find("app"); v && v->asString()) {
    StreamApp = withoutSlashes(*v->asString());
  }
  if (const amf::Value* v = cmdObj.Find("flashVer"); v && v->asString()) {
    Flashver = *v->asString();
    if (Flashver == "relay") {
      IsRelay = true;
    } else if (Flashver == "fission") {
      IsFission = true;
    }
  }
  if (const amf::Value* v = cmdObj.Find("tcUrl"); v && v->asString()) {
    Tcurl = *v->asString();
    auto u = boost::urls::parse_uri_reference(Tcurl);
    if (u) StreamHost = std::string(u->host_address());
  }
  if (const amf::Value* v = cmdObj.Find("objectEncoding"); v && v->asNumber()) {
    objectEncoding = truncate(*v->asNumber());
  }
  if (StreamApp.empty()) return Error("wrong rtmp connect command, there is no app");
  if (StreamApp == "api") return Error("application (api) does not allow connections");
  if (!IsRelay) {
    log::Info("New rtmp connect command id=%s ip=%s app=%s flashVer=%s tcUrl=%s", ID, IP, StreamApp,
              Flashver, Tcurl);
  }
  keepAlive();
  return respConnect(transID);
}

Error Rtmp::respConnect(double transID) {
  otChunkSize = ChunkSize;
  if (Error err = sendWindowACK(5000000)) return err;
  if (Error err = sendSetPeerBandwidth(5000000, 2)) return err;
  if (Error err = sendSetChunkSize(otChunkSize)) return err;
  amf::Object props;
  props.Set("fmsVer", "FMS/3,0,1,123");
  props.Set("capabilities", 31.0);
  amf::Object info =
      statusObject("status", "NetConnection.Connect.Success", "Connection succeeded.");
  info.Set("objectEncoding", static_cast<double>(objectEncoding));
  return sendInvokeMessage(0, {"_result", transID, std::move(props), std::move(info)});
}

Error Rtmp::onCreateStream(double transID) {
  if (StreamID == 1) return Error("NetStream already created");
  StreamID = 1;
  return sendInvokeMessage(0, {"_result", transID, nullptr, 1.0});
}

Error Rtmp::onDeleteStream(double, double) {
  Error err = IsPublisher ? respStopPublish() : respStopPlay();
  StreamID = 0;
  return err;
}

namespace {

// Name, query and path of a play or publish stream name such as "stream?a=1".
Error parseStreamName(Rtmp& r, const std::string& streamName, bool publisher) {
  auto ref = boost::urls::parse_uri_reference(streamName);
  if (!ref) return Error(parseError(streamName, ref.error()));
  r.isOpen = true;
  if (publisher) r.IsPublisher = true;
  r.StreamName = withoutSlashes(std::string(ref->path()));
  r.StreamQuery.clear();
  // Iterating params() of an empty query can crash this Boost.URL version.
  if (!ref->encoded_query().empty()) {
    for (const auto& p : ref->params()) {
      r.StreamQuery[std::string(p.key)].push_back(p.has_value ? std::string(p.value) : "");
    }
  }
  r.StreamPath = "/" + r.StreamApp + "/" + r.StreamName;
  return {};
}

}  // namespace

Error Rtmp::onPlay(const std::string& streamName) {
  if (Error err = parseStreamName(*this, streamName, false)) return err;
  return respPlay();
}

Error Rtmp::respPlay() {
  if (Error err = sendStreamStatus(0, 1)) return err;
  return sendInvokeMessage(StreamID, {"onStatus", 0.0, nullptr,
                                      statusObject("status", "NetStream.Play.Start",
                                                   "Started playing " + StreamName + ".")});
}

Error Rtmp::respStopPlay() {
  if (Error err = sendStreamStatus(1, 1)) return err;
  return sendInvokeMessage(
      StreamID, {"onStatus", 0.0, nullptr,
                 statusObject("status", "NetStream.Play.Stop", "Stopped playing stream.")});
}

Error Rtmp::onPublish(const std::string& streamName) {
  if (Error err = parseStreamName(*this, streamName, true)) return err;
  if (StreamName.empty()) return Errorf("streamName [%s] format error", streamName);
  return respPublish();
}

Error Rtmp::respPublish() {
  return sendInvokeMessage(
      1, {"onStatus", 0.0, nullptr,
          statusObject("status", "NetStream.Publish.Start", StreamName + " is now published.")});
}

Error Rtmp::respStopPublish() {
  return sendInvokeMessage(
      1, {"onStatus", 0.0, nullptr,
          statusObject("status", "NetStream.Publish.Stop", StreamName + " is now stopped.")});
}

Error Rtmp::onPause(bool pause) {
  if (pause) {
    sendInvokeMessage(1, {"onStatus", 0.0, nullptr,
                          statusObject("status", "NetStream.Pause.Notify", "Paused live")});
    return Error("Pause");
  }
  sendInvokeMessage(1, {"onStatus", 0.0, nullptr,
                        statusObject("status", "NetStream.Unpause.Notify", "Unpaused live")});
  return Error("Resume");
}

}  // namespace pacelens::rtmp
