/*
 * Serves one shared Stream to players on four transports. Each player gets a cursor of its own, so
 * it starts at the first tag whenever it joins; RTMP, HTTP and WebSocket players also get a pacer,
 * while the KMP server does its own pacing. The handlers share one Control: end() makes the tag
 * loops finish as at the stream's end, and stop() then makes the RTMP and HTTP ones skip their
 * goodbye.
 */
#include "tools/pacelens-source/source.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "tools/pacelens-source/servers.h"
#include "utils/clock.h"
#include "utils/format.h"

namespace pacelens::source {

namespace {

// Chunk sizes are hexadecimal: the 13-byte FLV header goes out as "d", CRLF, the bytes, CRLF. Size
// 0 would mark the end of the body, so callers pass data that isn't empty.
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
  // Declared last, so destroyed first: the handlers use options and control through a raw Impl
  // pointer.
  Servers servers;

  // The send time of a marked frame: now, as it goes out (after its pacing wait).
  void stamp(Tag& tag) const {
    if (options.stream->probeMarked()) StampSendTime(tag, RealtimeMicros());
  }

  void serveRtmp(loopback::RtmpServerConn& c) {
    if (c.serveUntilPlaying()) return;
    Stream::Cursor cursor(options.stream);
    Pacer pacer(control, options.fast);
    Tag tag;
    // The loop ends when the tags run out or when pacing is cut short by end(); both lead to
    // finishPlay below.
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
    // Called once per piece. Cursor, pacer and flag are shared pointers because they must outlive
    // serveHttp() and keep their state between calls.
    reply.more = [this, cursor, pacer, ended](std::string& piece, const loopback::ClientGone&) {
      if (*ended || control.stopped()) return false;
      Tag tag;
      // The closing chunk is itself a piece, so this call still returns true; the flag makes the
      // next one return false.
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
      // False ends the messages, and the script's end setting then selects a close frame.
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
    // No stamping here, as the server may still hold the tag for its pacing; beforeSend does it
    // afterwards.
    return [this, cursor](Tag& out) { return !control.ended() && cursor->next(out); };
  }
};

std::pair<std::unique_ptr<Source>, Error> Source::Start(SourceOptions options) {
  std::unique_ptr<Source> s(new Source());
  s->impl_ = std::make_unique<Impl>();
  Impl* impl = s->impl_.get();
  impl->options = std::move(options);
  const Ports& want = impl->options.ports;

  loopback::WsScript script;
  script.end = loopback::WsScript::End::kCloseFrame;
  script.stream = [impl] { return impl->serveWs(); };
  loopback::KmpServerOptions kmpOptions;
  kmpOptions.digestPrefix = impl->options.kmpDigestPrefix;
  kmpOptions.paced = !impl->options.fast;
  kmpOptions.tagSource = [impl] { return impl->serveKmp(); };
  kmpOptions.beforeSend = [impl](Tag& tag) { impl->stamp(tag); };
  if (Error err = impl->servers.start(
          want, {.rtmp = [impl](loopback::RtmpServerConn& c) { impl->serveRtmp(c); },
                 .http = [impl](const std::string&) { return impl->serveHttp(); },
                 .ws = std::move(script),
                 .kmp = std::move(kmpOptions)})) {
    // Dropping s runs Stop(), which closes the servers that did start, after the goodbye pause.
    return {nullptr, err};
  }
  return {std::move(s), Error()};
}

Source::~Source() { Stop(); }

void Source::Stop() {
  // Makes a repeated call return at once, such as the destructor's after an explicit Stop().
  if (!impl_ || impl_->control.stopped()) return;
  // The order matters: end() wakes waiting pacers so players get their ending, the sleep leaves
  // time to read it, and only then do the servers close.
  impl_->control.end();
  std::this_thread::sleep_for(kGoodbyeTime);
  impl_->control.stop();
  impl_->servers.stop();
}

Ports Source::ports() const { return impl_->servers.ports(); }

std::string Source::rtmpUrl() const { return impl_->servers.rtmpUrl(); }
std::string Source::httpUrl() const { return impl_->servers.httpUrl(); }
std::string Source::wsUrl() const { return impl_->servers.wsUrl(); }
std::string Source::kmpUrl() const { return impl_->servers.kmpUrl(); }

}  // namespace pacelens::source
