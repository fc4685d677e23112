/*
 * Takes streams published over RTMP and hands their tags to the players of the same name on RTMP,
 * HTTP-FLV, WebSocket-FLV and KMP. Start gives the servers one callback per transport; each turns
 * its request into a name and looks up or creates that name's channel, so publisher and players
 * may arrive in either order. A publisher's connection pushes tags into the channel, while each
 * player's connection pulls from its own subscriber through a Membership. Stop first ends the
 * channels, then allows time for farewells, and only then stops the servers.
 */
#include "tools/pacelens-source/relay.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "tools/pacelens-source/servers.h"
#include "utils/format.h"
#include "utils/log/log.h"

namespace pacelens::source {

namespace {

// Frames bytes as one HTTP/1.1 chunk: the size in hex, the data, and a line end after each. 300
// bytes begin with "12c\r\n". Empty input would give "0\r\n\r\n", which ends the whole body, so
// callers pass only a header or a tag.
std::string chunk(std::span<const uint8_t> bytes) {
  char head[16];
  std::snprintf(head, sizeof head, "%zx\r\n", bytes.size());
  std::string out(head);
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  out += "\r\n";
  return out;
}

// A player's place in its channel for as long as its connection is served: whichever
// way the serving ends (the stream's end, a write that fails), it leaves the channel.
struct Membership {
  // Members are initialized in declaration order, so channel must stay declared before player:
  // join() is called through the member, c having been moved from.
  Membership(std::shared_ptr<Channel> c) : channel(std::move(c)), player(channel->join()) {}
  ~Membership() { channel->leave(player); }
  // A copy would leave the channel a second time for the same player, so callbacks share one
  // Membership through a shared_ptr.
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;

  std::shared_ptr<Channel> channel;
  std::shared_ptr<Subscriber> player;
  std::shared_ptr<const Tag> current;  // the tag being sent, kept alive meanwhile
};

}  // namespace

std::string ChannelName(std::string_view s) {
  if (const size_t scheme = s.find("://"); scheme != std::string_view::npos) {
    const size_t path = s.find('/', scheme + 3);
    s = path == std::string_view::npos ? std::string_view() : s.substr(path);
  }
  // The query has to go before the suffix test, or "cam.flv?x=1" would keep its ".flv" and name
  // another channel.
  s = s.substr(0, s.find_first_of("?#"));
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  if (s.ends_with(".flv")) s.remove_suffix(4);
  return std::string(s);
}

struct Relay::Impl {
  RelayOptions options;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  // Guarded by mu. Entries are never erased, so a name keeps its channel from one publisher to the
  // next.
  std::map<std::string, std::shared_ptr<Channel>> channels;
  // Declared last and so destroyed first, while the options and channels that its callbacks use
  // still exist.
  Servers servers;

  std::shared_ptr<Channel> channel(const std::string& name) {
    std::lock_guard lock(mu);
    auto& c = channels[name];
    if (!c) {
      c = std::make_shared<Channel>(name, options.playerQueueLimit);
      // Stop sets the flag before it takes mu. A channel is therefore either in the map when Stop
      // walks it, or created afterwards and stopped here; none is left running.
      if (stopping) c->stop();
    }
    return c;
  }

  void serveRtmp(loopback::RtmpServerConn& c) {
    if (c.serveUntilPlaying()) return;
    rtmp::Rtmp& session = c.session();
    const std::string name = ChannelName(session.StreamApp + "/" + session.StreamName);
    if (session.IsPublisher) return receive(session, name);
    Membership m(channel(name));
    const auto gone = [&c] { return c.clientGone(); };
    bool sent = true;
    while (sent && m.player->next(m.current, gone)) sent = !c.sendTag(*m.current);
    // A proper ending is sent only when the stream itself ended, not after a failed write, for a
    // dropped player or to a client that has left.
    if (sent && !m.player->dropped() && !gone()) c.finishPlay(kGoodbyeTime);
  }

  // The publisher's messages into its channel until it leaves (or fails).
  void receive(rtmp::Rtmp& session, const std::string& name) {
    const std::shared_ptr<Channel> ch = channel(name);
    // A refused publisher returns without unpublish(), which would release the place held by the
    // current one.
    if (!ch->claim()) {
      log::Error("relay %s: refused a publisher (the name has one, or the relay stops)", name);
      return;
    }
    log::Info("relay %s: publishing", name);
    Error err;
    while (true) {
      auto [msg, rerr] = session.ReadMessage();
      if (rerr) {
        err = rerr;
        break;
      }
      ch->publish(Tag(msg.TypeID, msg.Timestamp, {msg.Body.begin(), msg.Body.end()}));
    }
    // A failed read is the loop's only exit, and a publisher's ordinary departure shows up as one,
    // so each successful claim is released here.
    ch->unpublish();
    log::Info("relay %s: the publisher left (%s)", name, err);
  }

  loopback::HttpReply serveHttp(const std::string& target) {
    loopback::HttpReply reply;
    reply.pieces.push_back(
        "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nTransfer-Encoding: chunked\r\n"
        "Cache-Control: no-cache\r\nConnection: close\r\n\r\n");
    reply.pieces.push_back(chunk(flv::CreateHeader()));
    // Joins while the request is being answered, before the first call of more. The player leaves
    // when the last copy of the callback is gone.
    auto m = std::make_shared<Membership>(channel(ChannelName(target)));
    auto ended = std::make_shared<bool>(false);
    reply.more = [m, ended](std::string& piece, const loopback::ClientGone& gone) {
      if (*ended) return false;
      if (!m->player->next(m->current, gone)) {
        // The last chunk ends the stream cleanly; a dropped player, or one whose client
        // has left, is cut off.
        *ended = true;
        piece = "0\r\n\r\n";
        // True sends the zero-length chunk that completes the body; the next call then returns
        // false through ended.
        return !m->player->dropped() && !gone();
      }
      piece = chunk(flv::CreateTag(*m->current));
      return true;
    };
    return reply;
  }

  // WebSocket-FLV: the FLV header as the first message, then one tag a message.
  loopback::WsScript::MessageSource serveWs(const std::string& target,
                                            const loopback::ClientGone& gone) {
    auto m = std::make_shared<Membership>(channel(ChannelName(target)));
    auto started = std::make_shared<bool>(false);
    return [m, started, gone](std::string& message) {
      if (!*started) {
        *started = true;
        const auto header = flv::CreateHeader();
        message.assign(header.begin(), header.end());
        return true;
      }
      if (!m->player->next(m->current, gone)) return false;
      const std::vector<uint8_t> bytes = flv::CreateTag(*m->current);
      message.assign(bytes.begin(), bytes.end());
      return true;
    };
  }

  loopback::KmpServerOptions::TagSource serveKmp(const std::string& requestUrl,
                                                 const loopback::ClientGone& gone) {
    auto m = std::make_shared<Membership>(channel(ChannelName(requestUrl)));
    return [m, gone](Tag& out) {
      if (!m->player->next(m->current, gone)) return false;
      // No FLV framing here, and a view is enough: m->current holds the tag until the next call
      // replaces it.
      out = Tag::View(m->current->type, m->current->timestamp, m->current->data);
      return true;
    };
  }
};

std::pair<std::unique_ptr<Relay>, Error> Relay::Start(RelayOptions options) {
  std::unique_ptr<Relay> r(new Relay());
  r->impl_ = std::make_unique<Impl>();
  // The callbacks keep this raw pointer. It stays valid when the Relay's owner changes, because
  // Impl has its own heap allocation.
  Impl* impl = r->impl_.get();
  impl->options = std::move(options);
  const Ports& want = impl->options.ports;

  loopback::WsScript script;
  script.end = loopback::WsScript::End::kCloseFrame;
  script.streamFor = [impl](const std::string& target, const loopback::ClientGone& gone) {
    return impl->serveWs(target, gone);
  };
  loopback::KmpServerOptions kmpOptions;
  kmpOptions.digestPrefix = impl->options.kmpDigestPrefix;
  kmpOptions.live = true;
  kmpOptions.tagSourceFor = [impl](const std::string& url, const loopback::ClientGone& gone) {
    return impl->serveKmp(url, gone);
  };
  // On failure r is destroyed on return, and its destructor runs Stop on whatever had started.
  if (Error err = impl->servers.start(
          want, {.rtmp = [impl](loopback::RtmpServerConn& c) { impl->serveRtmp(c); },
                 .http = [impl](const std::string& target) { return impl->serveHttp(target); },
                 .ws = std::move(script),
                 .kmp = std::move(kmpOptions)})) {
    return {nullptr, err};
  }
  return {std::move(r), Error()};
}

Relay::~Relay() { Stop(); }

void Relay::Stop() {
  // The exchange lets only the first call do the work. impl_ is null if Start fails before
  // creating it.
  if (!impl_ || impl_->stopping.exchange(true)) return;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [name, channel] : impl_->channels) channel->stop();
  }
  // Gives connections time to send their endings before the servers go down. The lock is already
  // released, so channel() doesn't block meanwhile.
  std::this_thread::sleep_for(kGoodbyeTime);
  impl_->servers.stop();
}

size_t Relay::players(const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  // Uses find rather than channel(), so asking about an unknown name returns 0 without creating an
  // entry.
  auto it = impl_->channels.find(name);
  return it == impl_->channels.end() ? 0 : it->second->players();
}

Ports Relay::ports() const { return impl_->servers.ports(); }

std::string Relay::rtmpUrl() const { return impl_->servers.rtmpUrl(); }
std::string Relay::httpUrl() const { return impl_->servers.httpUrl(); }
std::string Relay::wsUrl() const { return impl_->servers.wsUrl(); }
std::string Relay::kmpUrl() const { return impl_->servers.kmpUrl(); }

}  // namespace pacelens::source
