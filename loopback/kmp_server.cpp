#include "loopback/kmp_server.h"

#include <algorithm>
#include <cstdio>
#include <list>

#include "kcp/session.h"
#include "loopback/workers.h"
#include "protocol/kmp/server.h"
#include "utils/format.h"

namespace pacelens::loopback {

using Clock = std::chrono::steady_clock;

namespace {

// Largest payload copied into a frame record. A longer frame still gets its type, size and arrival
// time, but its data stays empty.
constexpr size_t kKeepData = 256;
// Tags are gathered into writes of about this size when sent as fast as possible.
constexpr size_t kBatchBytes = 64 * 1024;

}  // namespace

std::vector<flv::Tag> GenerateKmpTags(int frames) {
  std::vector<flv::Tag> tags;
  tags.reserve(size_t(frames) * 2 + 1);
  std::vector<uint8_t> script;
  for (int j = 0; j < 32; j++) script.push_back(uint8_t('a' + j % 26));
  tags.emplace_back(18, 0, std::move(script));
  for (uint32_t i = 0; i < uint32_t(std::max(frames, 0)); i++) {
    const bool key = i % 50 == 0;
    // Sizes vary with the index so that a lost or swapped tag shows: frame 1 has 3037 bytes, frame
    // 60 has 3000 + 2220 % 2000 = 3220. The fill below starts at byte 5, which leaves bytes 2 to 4
    // zero.
    std::vector<uint8_t> video(key ? 20000 : 3000 + (i * 37) % 2000);
    for (size_t j = 5; j < video.size(); j++) video[j] = uint8_t(i * 7 + j * 13);
    video[0] = key ? 0x17 : 0x27;
    video[1] = 1;
    tags.emplace_back(9, i * 40, std::move(video));
    std::vector<uint8_t> audio(200 + i % 100);
    for (size_t j = 2; j < audio.size(); j++) audio[j] = uint8_t(i * 11 + j * 5);
    audio[0] = 0xAF;
    audio[1] = 1;
    tags.emplace_back(8, i * 40 + 20, std::move(audio));
  }
  return tags;
}

size_t KmpSessionRecord::count(uint8_t type) const {
  return size_t(std::count_if(frames.begin(), frames.end(),
                              [&](const KmpFrameRecord& f) { return f.type == type; }));
}

struct KmpServer::State {
  // One session being served.
  struct Served {
    size_t index = 0;              // its record, when records are kept
    std::condition_variable wake;  // the paced sender's and the linger's wait
    bool over = false;             // the client said goodbye, fell silent or failed
  };

  KmpServerOptions options;
  flv::File file;              // the file scenario's bytes
  std::vector<flv::Tag> tags;  // views of file, or the generated tags
  std::unique_ptr<kcp::Listener> listener;
  std::thread acceptThread;
  Workers workers;  // one per session; each session's reader is a thread of its own

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // records changed, or stopping
  bool stopping = false;
  // Each session waits on its own: a wake for every record change would stir every
  // sender of a server with hundreds of sessions.
  std::list<Served> live;
  std::vector<KmpSessionRecord> records;

  template <typename F>
  void update(const Served& served, F&& change) {
    if (!options.keepRecords) return;
    std::lock_guard lk(mu);
    change(records[served.index]);
    cv.notify_all();
  }

  void acceptLoop();
  void serve(Served& me, std::shared_ptr<kcp::Session> session);
  void readFrames(Served& me, kcp::Session& session, kmp::ServerSession& served);
  // Sends the reply and the stream; false when a write failed, the client went or the
  // server stops.
  bool sendAll(Served& me, kmp::ServerSession& served);
  bool stopped() {
    std::lock_guard lk(mu);
    return stopping;
  }
  bool ending(const Served& me) {
    std::lock_guard lk(mu);
    return stopping || me.over;
  }
};

KmpServer::KmpServer(KmpServerOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

KmpServer::~KmpServer() { Stop(); }

Error KmpServer::Start(const std::string& host, const std::string& port) {
  State& s = *state_;
  if (s.options.tagSource || s.options.tagSourceFor) {
    // Tags come from a source per play.
  } else if (!s.options.flvFile.empty()) {
    if (Error err = flv::ReadFile(s.options.flvFile, s.file)) return err;
    s.tags = s.file.tags;
  } else {
    s.tags = GenerateKmpTags(s.options.generatedFrames);
  }
  if (Error err = kcp::Listener::Listen(host, port, s.listener)) return err;
  s.acceptThread = std::thread([&s] { s.acceptLoop(); });
  return {};
}

uint16_t KmpServer::port() const { return state_->listener ? state_->listener->Port() : 0; }

void KmpServer::Stop() {
  State& s = *state_;
  {
    std::lock_guard lk(s.mu);
    if (s.stopping) return;
    s.stopping = true;
    s.cv.notify_all();
    for (State::Served& served : s.live) served.wake.notify_all();
  }
  // Closing the listener closes its sessions, which wakes every blocked read.
  if (s.listener) s.listener->Close();
  if (s.acceptThread.joinable()) s.acceptThread.join();
  s.workers.JoinAll();
}

std::vector<KmpSessionRecord> KmpServer::sessions() const {
  std::lock_guard lk(state_->mu);
  return state_->records;
}

bool KmpServer::WaitFor(const std::function<bool(const std::vector<KmpSessionRecord>&)>& pred,
                        std::chrono::milliseconds limit) const {
  std::unique_lock lk(state_->mu);
  // pred runs with mu held, so it must use the records it is given and not call sessions(), which
  // would deadlock. On timeout the result is pred's last value.
  return state_->cv.wait_for(lk, limit, [&] { return pred(state_->records); });
}

size_t KmpServer::active() const { return state_->workers.Running(); }

bool KmpServer::WaitIdle(std::chrono::milliseconds limit) const {
  return state_->workers.WaitIdle(limit);
}

void KmpServer::State::acceptLoop() {
  while (!stopped()) {
    std::unique_ptr<kcp::Session> session;
    Error err = listener->AcceptFor(std::chrono::milliseconds(200), session);
    if (err) {
      if (err.is(ErrorKind::kTimeout)) continue;
      return;
    }
    session->SetMtu(1350);
    session->SetStreamMode(true);
    session->SetNoDelay(0, 40, 2, 1);
    session->SetWindowSize(1024, 1024);
    std::lock_guard lk(mu);
    if (stopping) return;
    const auto me = live.emplace(live.end());
    if (options.keepRecords) {
      records.emplace_back();
      records.back().accepted = Clock::now();
      me->index = records.size() - 1;
    }
    workers.Start([this, me, shared = std::shared_ptr<kcp::Session>(std::move(session))] {
      serve(*me, shared);
      std::lock_guard lk(mu);
      live.erase(me);
    });
  }
}

void KmpServer::State::serve(Served& me, std::shared_ptr<kcp::Session> session) {
  kmp::ServerSession served(*session, *session, options.digestPrefix);
  session->SetReadDeadline(Clock::now() + options.silence);
  const Error err = served.ReadRequest();
  update(me, [&](KmpSessionRecord& r) {
    r.opening = served.opening();
    if (err) r.error = err.text();
    r.requestType = served.requestType();
    r.requestUrl = served.requestUrl();
    r.digestOk = served.digestOk();
  });
  if (err) {
    session->Close();
    return;
  }

  std::thread readThread([&] { readFrames(me, *session, served); });
  if (!served.digestOk()) {
    std::vector<uint8_t> refusal;
    kmp::AppendTextFrame(refusal, kmp::kFrameError, "bad digest");
    (void)served.Write(refusal);
    update(me, [&](KmpSessionRecord& r) { r.error = "bad opening block or digest"; });
  } else if (served.requestType() != kmp::kFramePlay) {
    std::vector<uint8_t> refusal;
    kmp::AppendTextFrame(refusal, kmp::kFrameError, "only play is served");
    (void)served.Write(refusal);
  } else {
    sendAll(me, served);
  }
  update(me, [&](KmpSessionRecord& r) { r.streamEnd = Clock::now(); });

  // Give the client time for its closing frame before the session goes.
  {
    std::unique_lock lk(mu);
    me.wake.wait_for(lk, options.linger, [&] { return stopping || me.over; });
  }
  session->Close();
  readThread.join();
}

bool KmpServer::State::sendAll(Served& me, kmp::ServerSession& served) {
  std::vector<uint8_t> batch;
  uint64_t tagsSent = 0, bytesSent = 0;
  auto flush = [&]() -> bool {
    if (batch.empty()) return true;
    if (served.Write(batch)) return false;
    bytesSent += batch.size();
    batch.clear();
    update(me, [&](KmpSessionRecord& r) {
      r.tagsSent = tagsSent;
      r.bytesSent = bytesSent;
    });
    return true;
  };

  switch (options.reply) {
    case KmpReply::kAck:
      kmp::AppendFrame(batch, kmp::kFrameAck);
      break;
    case KmpReply::kAudio: {
      static constexpr uint8_t kAacFrame[] = {0xAF, 0x01, 0x00, 0x00};
      kmp::AppendFrame(batch, 8, kAacFrame);
      break;
    }
    case KmpReply::kError:
      kmp::AppendTextFrame(batch, kmp::kFrameError, options.errorText);
      break;
    case KmpReply::kEnd:
      kmp::AppendFrame(batch, kmp::kFrameClose);
      break;
  }
  for (const auto& frame : options.extraFrames)
    batch.insert(batch.end(), frame.begin(), frame.end());
  if (!flush()) return false;
  update(me, [&](KmpSessionRecord& r) { r.replied = Clock::now(); });
  if (options.silent || options.reply == KmpReply::kError || options.reply == KmpReply::kEnd) {
    return true;
  }

  const auto start = Clock::now();
  KmpServerOptions::TagSource source = options.tagSourceFor
                                           ? options.tagSourceFor(served.requestUrl())
                                       : options.tagSource ? options.tagSource()
                                                           : nullptr;
  flv::Tag live;
  size_t next = 0;
  uint32_t firstTs = 0;
  for (;;) {
    if (source ? !source(live) : next >= tags.size()) break;
    const flv::Tag& tag = source ? live : tags[next++];
    if (tagsSent == 0) firstTs = tag.timestamp;
    if (options.paced) {
      const auto due = start + std::chrono::milliseconds(tag.timestamp - firstTs);
      std::unique_lock lk(mu);
      if (me.wake.wait_until(lk, due, [&] { return stopping || me.over; })) return false;
    } else if (ending(me)) {
      return false;
    }
    if (source && options.beforeSend) options.beforeSend(live);
    flv::AppendTag(batch, tag);
    tagsSent++;
    if (options.paced || options.live || batch.size() >= kBatchBytes) {
      if (!flush()) return false;
    }
  }
  if (options.endFrame) kmp::AppendFrame(batch, kmp::kFrameClose);
  return flush();
}

// Reads the client's frames until its closing frame, a silence or a failure, and then
// ends the session at once: a sender still at work finds out at its next write, or
// wakes from its pacing wait.
void KmpServer::State::readFrames(Served& me, kcp::Session& session, kmp::ServerSession& served) {
  for (;;) {
    session.SetReadDeadline(Clock::now() + options.silence);
    auto [tag, err] = served.ReadFrame();
    if (err) {
      update(me, [&](KmpSessionRecord& r) {
        r.readEnded = true;
        if (r.error.empty()) r.error = Format("read: %s", err);
      });
      break;
    }
    const bool closing = tag.type == kmp::kFrameClose;
    if (options.keepRecords) {
      KmpFrameRecord f;
      f.type = tag.type;
      f.size = uint32_t(tag.data.size());
      f.at = Clock::now();
      if (tag.data.size() <= kKeepData) f.data.assign(tag.data.begin(), tag.data.end());
      update(me, [&](KmpSessionRecord& r) {
        r.frames.push_back(std::move(f));
        if (closing) r.closingFrame = r.readEnded = true;
      });
    }
    if (closing) break;
  }
  {
    std::lock_guard lk(mu);
    me.over = true;
    me.wake.notify_all();
  }
  session.Close();
}

}  // namespace pacelens::loopback
