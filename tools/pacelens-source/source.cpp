#include "tools/pacelens-source/source.h"

#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "loopback/kmp_server.h"
#include "loopback/rtmp_server.h"
#include "loopback/web_server.h"
#include "utils/clock.h"
#include "utils/format.h"

namespace pacelens::source {

namespace {

constexpr char kPath[] = "live/stream";
// How long players get to read the end of their stream when the source stops.
constexpr std::chrono::milliseconds kGoodbyeTime{300};

std::string chunk(const uint8_t* data, size_t size) {
  char head[16];
  std::snprintf(head, sizeof head, "%zx\r\n", size);
  std::string out(head);
  out.append(reinterpret_cast<const char*>(data), size);
  out += "\r\n";
  return out;
}

}  // namespace

struct Source::Impl {
  SourceOptions options;
  Control control;
  std::unique_ptr<loopback::RtmpServer> rtmp;
  std::unique_ptr<loopback::HttpServer> http;
  std::unique_ptr<loopback::WsServer> ws;
  std::unique_ptr<loopback::KmpServer> kmp;

  // The send time of a marked frame: now, as it goes out (after its pacing wait).
  void stamp(Tag& tag) const {
    if (options.stream->probeMarked()) StampSendTime(tag, RealtimeMicros());
  }

  void serveRtmp(loopback::RtmpServerConn& c) {
    if (c.serveUntilPlaying()) return;
    Stream::Cursor cursor(options.stream);
    Pacer pacer(control, options.fast);
    Tag tag;
    while (cursor.next(tag) && pacer.wait(tag.timestamp)) {
      stamp(tag);
      if (c.sendTag(tag)) return;
    }
    // Players read on after NetStream.Play.Stop; the server closes soon after.
    if (!control.stopped()) c.finishPlay(kGoodbyeTime);
  }

  // The HTTP-FLV body, chunked as live servers send it: the FLV header, one tag a
  // chunk, the last chunk at the end of the stream.
  loopback::HttpReply serveHttp() {
    loopback::HttpReply reply;
    reply.pieces.push_back(
        "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nTransfer-Encoding: chunked\r\n"
        "Cache-Control: no-cache\r\nConnection: close\r\n\r\n");
    const std::vector<uint8_t>& header = options.stream->header();
    reply.pieces.push_back(chunk(header.data(), header.size()));
    auto cursor = std::make_shared<Stream::Cursor>(options.stream);
    auto pacer = std::make_shared<Pacer>(control, options.fast);
    auto ended = std::make_shared<bool>(false);
    reply.more = [this, cursor, pacer, ended](std::string& piece) {
      if (*ended || control.stopped()) return false;
      Tag tag;
      if (!cursor->next(tag) || !pacer->wait(tag.timestamp)) {
        *ended = true;
        piece = "0\r\n\r\n";
        return !control.stopped();
      }
      stamp(tag);
      const std::vector<uint8_t> bytes = flv::CreateTag(tag);
      piece = chunk(bytes.data(), bytes.size());
      return true;
    };
    return reply;
  }

  // WebSocket-FLV: the FLV header as the first message, then one tag a message.
  loopback::WsScript::MessageSource serveWs() {
    auto cursor = std::make_shared<Stream::Cursor>(options.stream);
    auto pacer = std::make_shared<Pacer>(control, options.fast);
    auto started = std::make_shared<bool>(false);
    return [this, cursor, pacer, started](std::string& message) {
      if (!*started) {
        *started = true;
        const std::vector<uint8_t>& header = options.stream->header();
        message.assign(header.begin(), header.end());
        return true;
      }
      Tag tag;
      if (!cursor->next(tag) || !pacer->wait(tag.timestamp)) return false;
      stamp(tag);
      const std::vector<uint8_t> bytes = flv::CreateTag(tag);
      message.assign(bytes.begin(), bytes.end());
      return true;
    };
  }

  // KMP paces by itself (the server's own wait, woken by Stop).
  loopback::KmpServerOptions::TagSource serveKmp() {
    auto cursor = std::make_shared<Stream::Cursor>(options.stream);
    return [this, cursor](Tag& out) { return !control.ended() && cursor->next(out); };
  }
};

std::pair<std::unique_ptr<Source>, Error> Source::Start(SourceOptions options) {
  std::unique_ptr<Source> s(new Source());
  s->impl_ = std::make_unique<Impl>();
  Impl* impl = s->impl_.get();
  impl->options = std::move(options);
  const Ports& want = impl->options.ports;

  auto [rtmp, err] = loopback::RtmpServer::Start(
      [impl](loopback::RtmpServerConn& c) { impl->serveRtmp(c); }, want.rtmp);
  if (err) return {nullptr, Errorf("rtmp port %d: %s", want.rtmp, err)};
  impl->rtmp = std::move(rtmp);
  try {
    impl->http = std::make_unique<loopback::HttpServer>(
        [impl](const std::string&) { return impl->serveHttp(); }, nullptr, want.http);
  } catch (const boost::system::system_error& e) {
    return {nullptr, Errorf("http port %d: %s", want.http, e.code().message())};
  }
  try {
    loopback::WsScript script;
    script.end = loopback::WsScript::End::kCloseFrame;
    script.stream = [impl] { return impl->serveWs(); };
    impl->ws = std::make_unique<loopback::WsServer>(std::move(script), nullptr, want.ws);
  } catch (const boost::system::system_error& e) {
    return {nullptr, Errorf("ws port %d: %s", want.ws, e.code().message())};
  }
  loopback::KmpServerOptions kmpOptions;
  kmpOptions.digestPrefix = impl->options.kmpDigestPrefix;
  kmpOptions.paced = !impl->options.fast;
  kmpOptions.tagSource = [impl] { return impl->serveKmp(); };
  kmpOptions.beforeSend = [impl](Tag& tag) { impl->stamp(tag); };
  impl->kmp = std::make_unique<loopback::KmpServer>(std::move(kmpOptions));
  if (Error kerr = impl->kmp->Start("127.0.0.1", std::to_string(want.kmp))) {
    return {nullptr, Errorf("kmp port %d: %s", want.kmp, kerr)};
  }
  return {std::move(s), Error()};
}

Source::~Source() { Stop(); }

void Source::Stop() {
  if (!impl_ || impl_->control.stopped()) return;
  impl_->control.end();
  std::this_thread::sleep_for(kGoodbyeTime);
  impl_->control.stop();
  if (impl_->kmp) impl_->kmp->Stop();
  impl_->ws.reset();
  impl_->http.reset();
  impl_->rtmp.reset();
}

Ports Source::ports() const {
  return {impl_->rtmp->port(), impl_->http->port(), impl_->ws->port(), impl_->kmp->port()};
}

std::string Source::rtmpUrl() const {
  return Format("rtmp://127.0.0.1:%d/%s", ports().rtmp, kPath);
}
std::string Source::httpUrl() const {
  return Format("http://127.0.0.1:%d/%s.flv", ports().http, kPath);
}
std::string Source::wsUrl() const { return Format("ws://127.0.0.1:%d/%s.flv", ports().ws, kPath); }
std::string Source::kmpUrl() const { return Format("kmp://127.0.0.1:%d/%s", ports().kmp, kPath); }

}  // namespace pacelens::source
