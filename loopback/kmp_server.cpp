#include "loopback/kmp_server.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <fstream>

#include "kcp/session.h"
#include "protocol/base/base.h"
#include "protocol/flv/flv.h"
#include "utils/format.h"
#include "utils/utils.h"

namespace pacelens::loopback {

using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kOpeningSize = 46;
constexpr size_t kKeepData = 256;
// Tags are gathered into writes of about this size when sent as fast as possible.
constexpr size_t kBatchBytes = 64 * 1024;

int64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return static_cast<int64_t>(v);
}

}  // namespace

std::vector<KmpTag> GenerateKmpTags(int frames) {
  std::vector<KmpTag> tags;
  tags.reserve(size_t(frames) * 2 + 1);
  KmpTag script{18, 0, {}};
  for (int j = 0; j < 32; j++) script.data.push_back(uint8_t('a' + j % 26));
  tags.push_back(std::move(script));
  for (uint32_t i = 0; i < uint32_t(std::max(frames, 0)); i++) {
    const bool key = i % 50 == 0;
    KmpTag video{9, i * 40, {}};
    video.data.resize(key ? 20000 : 3000 + (i * 37) % 2000);
    for (size_t j = 5; j < video.data.size(); j++) video.data[j] = uint8_t(i * 7 + j * 13);
    video.data[0] = key ? 0x17 : 0x27;
    video.data[1] = 1;
    tags.push_back(std::move(video));
    KmpTag audio{8, i * 40 + 20, {}};
    audio.data.resize(200 + i % 100);
    for (size_t j = 2; j < audio.data.size(); j++) audio.data[j] = uint8_t(i * 11 + j * 5);
    audio.data[0] = 0xAF;
    audio.data[1] = 1;
    tags.push_back(std::move(audio));
  }
  return tags;
}

std::vector<uint8_t> KmpFrame(const KmpTag& tag) {
  AVPacket pkt;
  pkt.TypeID = tag.type;
  pkt.Timestamp = tag.timestamp;
  pkt.Length = static_cast<uint32_t>(tag.data.size());
  pkt.Body = tag.data;
  return flv::CreateTag(pkt);
}

Error WriteFlvFile(const std::string& path, const std::vector<KmpTag>& tags) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Errorf("cannot write %s", path);
  static constexpr uint8_t kHeader[13] = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
  out.write(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
  for (const KmpTag& tag : tags) {
    const std::vector<uint8_t> frame = KmpFrame(tag);
    out.write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size()));
  }
  out.close();
  return out ? Error() : Errorf("cannot write %s", path);
}

Error ReadFlvFile(const std::string& path, std::vector<KmpTag>& tags) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("cannot read %s", path);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  MemoryReader reader(bytes);
  if (flv::Header h = flv::ParseHeader(reader); h.err) return Errorf("%s: %s", path, h.err);
  for (;;) {
    flv::Tag t = flv::ParseTag(reader);
    if (isEOF(t.err)) return {};
    if (t.err) return Errorf("%s: %s", path, t.err);
    tags.push_back({t.type, t.timestamp, std::move(t.data)});
  }
}

size_t KmpSessionRecord::count(uint8_t type) const {
  return size_t(std::count_if(frames.begin(), frames.end(),
                              [&](const KmpFrameRecord& f) { return f.type == type; }));
}

struct KmpServer::State {
  KmpServerOptions options;
  std::vector<KmpTag> tags;
  std::unique_ptr<kcp::Listener> listener;
  std::thread acceptThread;
  std::vector<std::thread> threads;  // one per session

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::vector<KmpSessionRecord> records;

  template <typename F>
  void update(size_t index, F&& change) {
    std::lock_guard lk(mu);
    change(records[index]);
    cv.notify_all();
  }

  void acceptLoop();
  void serve(size_t index, std::shared_ptr<kcp::Session> session);
  void readFrames(size_t index, kcp::Session& session, BufferedReader& reader);
  // Sends the reply and the stream; false when a write failed or the server stops.
  bool sendAll(size_t index, kcp::Session& session);
  bool stopped() {
    std::lock_guard lk(mu);
    return stopping;
  }
};

KmpServer::KmpServer(KmpServerOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

KmpServer::~KmpServer() { Stop(); }

Error KmpServer::Start(const std::string& host, const std::string& port) {
  State& s = *state_;
  if (s.options.tagSource) {
    // Tags come from a source per play.
  } else if (!s.options.flvFile.empty()) {
    if (Error err = ReadFlvFile(s.options.flvFile, s.tags)) return err;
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
  }
  // Closing the listener closes its sessions, which wakes every blocked read.
  if (s.listener) s.listener->Close();
  if (s.acceptThread.joinable()) s.acceptThread.join();
  for (std::thread& t : s.threads) t.join();
}

std::vector<KmpSessionRecord> KmpServer::sessions() const {
  std::lock_guard lk(state_->mu);
  return state_->records;
}

bool KmpServer::WaitFor(const std::function<bool(const std::vector<KmpSessionRecord>&)>& pred,
                        std::chrono::milliseconds limit) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, limit, [&] { return pred(state_->records); });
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
    records.emplace_back();
    records.back().accepted = Clock::now();
    threads.emplace_back(
        [this, index = records.size() - 1,
         shared = std::shared_ptr<kcp::Session>(std::move(session))] { serve(index, shared); });
  }
}

void KmpServer::State::serve(size_t index, std::shared_ptr<kcp::Session> session) {
  BufferedReader reader(*session);
  std::vector<uint8_t> opening(kOpeningSize);
  if (Error err = ReadFull(reader, opening)) {
    update(index, [&](KmpSessionRecord& r) { r.error = Format("opening block: %s", err); });
    session->Close();
    return;
  }
  flv::Tag request = flv::ParseTag(reader);
  update(index, [&](KmpSessionRecord& r) {
    r.opening = opening;
    if (request.err) r.error = Format("request: %s", request.err);
    r.requestType = request.type;
    r.requestUrl.assign(request.data.begin(), request.data.end());
  });
  if (request.err) {
    session->Close();
    return;
  }

  // The digest covers the URL's decoded path, which only the request tells.
  const std::string url(request.data.begin(), request.data.end());
  auto parsed = boost::urls::parse_uri_reference(url);
  const std::string path = parsed ? std::string(parsed->path()) : std::string();
  const int64_t createTime = be64(&opening[6]);
  const std::string want = MD5(options.digestPrefix + std::to_string(createTime) + "-" + path);
  const bool magicOk = std::equal(opening.begin(), opening.begin() + 6, "KMP!\x00\x01");
  const bool digestOk = magicOk && std::equal(want.begin(), want.end(), opening.begin() + 14);
  update(index, [&](KmpSessionRecord& r) { r.digestOk = digestOk; });

  std::thread readThread([&] { readFrames(index, *session, reader); });
  if (!digestOk) {
    const std::vector<uint8_t> refusal =
        KmpFrame({1, 0, {'b', 'a', 'd', ' ', 'd', 'i', 'g', 'e', 's', 't'}});
    (void)session->Write(refusal);
    update(index, [&](KmpSessionRecord& r) { r.error = "bad opening block or digest"; });
  } else if (request.type != 3) {
    const std::string text = "only play is served";
    (void)session->Write(KmpFrame({1, 0, std::vector<uint8_t>(text.begin(), text.end())}));
  } else {
    sendAll(index, *session);
  }
  update(index, [&](KmpSessionRecord& r) { r.streamEnd = Clock::now(); });

  // Give the client time for its closing frame before the session goes.
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, options.linger, [&] {
      return stopping || records[index].closingFrame || records[index].readEnded;
    });
  }
  session->Close();
  readThread.join();
}

bool KmpServer::State::sendAll(size_t index, kcp::Session& session) {
  std::vector<uint8_t> batch;
  uint64_t tagsSent = 0, bytesSent = 0;
  auto flush = [&]() -> bool {
    if (batch.empty()) return true;
    if (session.Write(batch).err) return false;
    bytesSent += batch.size();
    batch.clear();
    update(index, [&](KmpSessionRecord& r) {
      r.tagsSent = tagsSent;
      r.bytesSent = bytesSent;
    });
    return true;
  };
  auto add = [&](const std::vector<uint8_t>& frame) {
    batch.insert(batch.end(), frame.begin(), frame.end());
  };

  switch (options.reply) {
    case KmpReply::kAck:
      add(KmpFrame({2, 0, {}}));
      break;
    case KmpReply::kAudio:
      add(KmpFrame({8, 0, {0xAF, 0x01, 0x00, 0x00}}));
      break;
    case KmpReply::kError:
      add(KmpFrame(
          {1, 0, std::vector<uint8_t>(options.errorText.begin(), options.errorText.end())}));
      break;
    case KmpReply::kEnd:
      add(KmpFrame({0, 0, {}}));
      break;
  }
  for (const auto& frame : options.extraFrames) add(frame);
  if (!flush()) return false;
  update(index, [&](KmpSessionRecord& r) { r.replied = Clock::now(); });
  if (options.silent || options.reply == KmpReply::kError || options.reply == KmpReply::kEnd) {
    return true;
  }

  const auto start = Clock::now();
  KmpServerOptions::TagSource source = options.tagSource ? options.tagSource() : nullptr;
  KmpTag live;
  size_t next = 0;
  uint32_t firstTs = 0;
  for (;;) {
    if (source ? !source(live) : next >= tags.size()) break;
    const KmpTag& tag = source ? live : tags[next++];
    if (tagsSent == 0) firstTs = tag.timestamp;
    if (options.paced) {
      const auto due = start + std::chrono::milliseconds(tag.timestamp - firstTs);
      std::unique_lock lk(mu);
      if (cv.wait_until(lk, due, [&] { return stopping; })) return false;
    } else if (stopped()) {
      return false;
    }
    add(KmpFrame(tag));
    tagsSent++;
    if (options.paced || batch.size() >= kBatchBytes) {
      if (!flush()) return false;
    }
  }
  if (options.endFrame) add(KmpFrame({0, 0, {}}));
  return flush();
}

void KmpServer::State::readFrames(size_t index, kcp::Session& session, BufferedReader& reader) {
  for (;;) {
    flv::Tag tag = flv::ParseTag(reader);
    if (tag.err) {
      update(index, [&](KmpSessionRecord& r) {
        r.readEnded = true;
        if (r.error.empty() && !r.closingFrame) r.error = Format("read: %s", tag.err);
      });
      return;
    }
    KmpFrameRecord f;
    f.type = tag.type;
    f.size = tag.size;
    f.at = Clock::now();
    if (tag.size <= kKeepData) f.data.assign(tag.data.begin(), tag.data.end());
    const bool closing = tag.type == 0;
    update(index, [&](KmpSessionRecord& r) {
      r.frames.push_back(std::move(f));
      if (closing) r.closingFrame = true;
    });
  }
}

}  // namespace pacelens::loopback
