#include "protocol/kmp/kmp.h"

#include <boost/url/parse.hpp>
#include <cstdlib>

#include "kcp/session.h"
#include "net/tcp_conn.h"
#include "protocol/flv/flv.h"
#include "utils/fiber.h"
#include "utils/format.h"
#include "utils/scheme.h"
#include "utils/utils.h"

namespace pacelens::kmp {

namespace {

class KcpConn final : public Conn {
 public:
  explicit KcpConn(std::unique_ptr<kcp::Session> session) : session_(std::move(session)) {}
  IoResult Read(std::span<uint8_t> buf) override { return session_->Read(buf); }
  IoResult Write(std::span<const uint8_t> buf) override { return session_->Write(buf); }
  void Close() override { session_->Close(); }
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline) override {
    session_->SetReadDeadline(deadline);
  }
  bool WriteWouldWait() override { return session_->WriteWouldWait(); }

 private:
  std::unique_ptr<kcp::Session> session_;
};

}  // namespace

// A player's connection on a fiber. The keep-alive rules run on a timer of the loop,
// which must not wait, and the goodbye of a silent session does (the closing frame's
// time to leave): the timer hands it to the reader, whose read it wakes. The read then
// closes the session and fails as a read of a closed session does.
class Kmp::LoopConn final : public Conn {
 public:
  LoopConn(std::unique_ptr<Conn> inner, Kmp& session)
      : inner_(std::move(inner)), session_(session) {}

  // The loop's thread.
  void closeOnNextRead() {
    closeDue_ = true;
    inner_->SetReadDeadline(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(1)));
  }

  IoResult Read(std::span<uint8_t> buf) override {
    for (;;) {
      if (closeDue_) {
        closeDue_ = false;
        session_.Close();
      }
      IoResult r = inner_->Read(buf);
      if (r.err.is(ErrorKind::kTimeout) && closeDue_) continue;
      return r;
    }
  }
  IoResult Write(std::span<const uint8_t> buf) override { return inner_->Write(buf); }
  void Close() override { inner_->Close(); }
  void SetReadDeadline(std::chrono::steady_clock::time_point deadline) override {
    inner_->SetReadDeadline(deadline);
  }
  bool WriteWouldWait() override { return inner_->WriteWouldWait(); }

 private:
  std::unique_ptr<Conn> inner_;
  Kmp& session_;
  std::atomic<bool> closeDue_{false};  // set by the loop's timer
};

namespace {

int64_t chunkIdOf(uint8_t type) {
  switch (type) {
    case 8:
      return 6;
    case 9:
      return 7;
    case 18:
      return 5;
    default:
      return 0;
  }
}

bool isMedia(uint8_t type) { return type == 8 || type == 9 || type == 18; }

}  // namespace

Error DialKcp(const std::string& host, const std::string& port,
              std::chrono::steady_clock::time_point deadline, std::unique_ptr<Conn>& conn) {
  // The KCP dial's own lookup has no bound: a silent name server must not hold the
  // opening past its deadline.
  std::string address;
  if (Error err = net::LookupHost(host, deadline, address)) return err;
  std::unique_ptr<kcp::Session> session;
  if (Error err = kcp::Dial(address, port, session)) return err;
  session->SetMtu(kMtu);
  session->SetStreamMode(true);
  session->SetNoDelay(0, kUpdateIntervalMs, kFastResend, 1);
  session->SetWindowSize(kWindow, kWindow);
  conn = std::make_unique<KcpConn>(std::move(session));
  return {};
}

Error DigestPrefixFromEnv(std::string& prefix) {
  const char* value = std::getenv(kDigestPrefixEnv);
  if (value == nullptr) {
    prefix = kDefaultDigestPrefix;
    return {};
  }
  const std::string_view text(value);
  bool ok = text.size() == kDigestPrefixSize;
  for (char c : text) ok = ok && c >= 0x20 && c <= 0x7e;
  if (!ok) {
    return Errorf("%s must be exactly %d printable ASCII characters", kDigestPrefixEnv,
                  int(kDigestPrefixSize));
  }
  prefix = text;
  return {};
}

std::string Digest(std::string_view prefix, int64_t createTime, std::string_view path) {
  std::string text(prefix);
  text += std::to_string(createTime);
  text += '-';
  text += path;
  return MD5(text);
}

std::vector<uint8_t> OpeningBlock(std::string_view prefix, int64_t createTime,
                                  std::string_view path) {
  std::vector<uint8_t> block{'K', 'M', 'P', '!', 0x00, 0x01};
  const auto t = static_cast<uint64_t>(createTime);
  for (int shift = 56; shift >= 0; shift -= 8) block.push_back(uint8_t(t >> shift));
  const std::string digest = Digest(prefix, createTime, path);
  block.insert(block.end(), digest.begin(), digest.end());
  return block;
}

bool DataQueue::Push(std::vector<uint8_t> data) {
  fiber::AssertNotOnFiber("a publisher's queue");
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
  if (closed_) return false;
  items_.push_back(std::move(data));
  cv_.notify_all();
  return true;
}

bool DataQueue::Pop(std::vector<uint8_t>& data) {
  fiber::AssertNotOnFiber("a publisher's queue");
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) return false;
  data = std::move(items_.front());
  items_.pop_front();
  cv_.notify_all();
  return true;
}

void DataQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

void DoneSignal::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool DoneSignal::closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

bool DoneSignal::WaitUntil(Clock& clock, Clock::time_point deadline) {
  std::unique_lock lk(mu_);
  return clock.WaitUntil(lk, cv_, deadline, [&] { return closed_; });
}

Kmp::Kmp(BaseClient base, std::shared_ptr<DataQueue> dataChan, std::shared_ptr<DoneSignal> doneChan,
         int64_t keepAliveTimeout)
    : BaseClient(std::move(base)),
      dataChan(std::move(dataChan)),
      doneChan(std::move(doneChan)),
      KeepAliveTimeout(keepAliveTimeout) {
  // The keep-alive thread needs a stop signal even when the owner gave none.
  if (!this->doneChan) this->doneChan = std::make_shared<DoneSignal>();
}

Kmp::~Kmp() {
  // Without Close from the owner the session just stops: no farewell is invented here.
  keepAliveTimer_.Cancel();
  if (doneChan) doneChan->Close();
  if (dataChan) dataChan->Close();
  if (conn) conn->Close();
  // The keep-alive thread first: it may be inside Close, joining the other two.
  fiber::JoinThread(keepAliveThread_);
  for (std::thread* t : {&senderThread_, &readerThread_}) fiber::JoinThread(*t);
}

int64_t Kmp::nowUnits() const {
  const auto since = clock->Now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count() / timeUnit.count();
}

Error Kmp::connect(const std::string& url, bool publish) {
  isClient = true;
  IsPublisher = publish;

  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return Errorf(ErrorKind::kUrl, "parse \"%s\": %s", url, parsed.error().message());
  const Scheme* scheme = FindScheme(parsed->scheme());
  if (scheme == nullptr || scheme->family != SchemeFamily::kKmp) {
    return Error(ErrorKind::kUrl, "only KMP protocol is supported");
  }

  std::string port(parsed->port());
  if (port.empty()) port = std::to_string(scheme->defaultPort);
  const std::string host(parsed->host_address());
  if (Error err = dial(host, port, connectDeadline, conn))
    return Errorf("Kmp kcp error connecting:%s", err);
  ReportPhase(onPhase, Phase::kResolve);
  ReportPhase(onPhase, Phase::kConnect);

  // A player on a fiber ticks on its loop (LoopConn); elsewhere a thread ticks, on the
  // session's clock.
  if (fiber::OnFiber() && !publish && clock == &SteadyClock()) {
    auto wrapped = std::make_unique<LoopConn>(std::move(conn), *this);
    loopConn_ = wrapped.get();
    conn = std::move(wrapped);
  }
  bufReader = std::make_unique<BufferedReader>(*conn);

  // The server checks the block before anything else; a failed write shows up in the
  // request's write right after.
  const std::string path(parsed->path());
  const std::vector<uint8_t> block = OpeningBlock(digestPrefix, CreateTime, path);
  (void)conn->Write(block);

  if (Error err = sendStringMessage(publish ? kFramePublish : kFramePlay, url)) return err;

  // The first reply only tells us the server is there: it is not delivered.
  AVPacket reply;
  conn->SetReadDeadline(connectDeadline);
  if (Error err = readOneMessage(reply)) return err;
  conn->SetReadDeadline({});
  ReportPhase(onPhase, Phase::kHandshake);

  if (publish) {
    senderThread_ = std::thread([this] { sender(); });
    readerThread_ = std::thread([this] { publishReader(); });
  }
  if (loopConn_ != nullptr) {
    keepAliveTimer_ = fiber::Timer::OnThisLoop([this] { keepAliveOnLoop(); });
    nextKeepAlive_ = std::chrono::steady_clock::now() + timeUnit * KeepAliveTimeout;
    keepAliveTimer_.ArmAt(nextKeepAlive_);
  } else {
    keepAliveThread_ = std::thread([this, publish] { keepAlive(publish); });
  }
  return {};
}

Error Kmp::readOneMessage(AVPacket& pkt) {
  if (!bufReader) return Error("kmp session is not connected");
  auto [tag, err] = flv::ParseTag(*bufReader);
  if (err) return err;
  const auto size = static_cast<uint32_t>(tag.data.size());
  InBytes += static_cast<uint32_t>(size + 15);
  pkt = AVPacket();
  pkt.StreamID = 1;
  pkt.TypeID = tag.type;
  pkt.Length = size;
  pkt.Timestamp = tag.timestamp;
  pkt.ChunkID = chunkIdOf(tag.type);
  pkt.setBody(tag.takeData());
  return handleMessage(pkt);
}

Error Kmp::handleMessage(const AVPacket& pkt) {
  switch (pkt.TypeID) {
    case kFrameClose:
      return ErrEOF();
    case kFrameError:
      return Error(ErrorKind::kProtocol, std::string(pkt.Body.begin(), pkt.Body.end()));
    case kFrameAck:
    case kFrameKeepAlive:
      keepAliveTime.store(nowUnits());
      break;
    case kFramePlay:
      requestURI.assign(pkt.Body.begin(), pkt.Body.end());
      keepAliveTime.store(nowUnits());
      break;
    case kFramePublish:
      IsPublisher = true;
      requestURI.assign(pkt.Body.begin(), pkt.Body.end());
      keepAliveTime.store(nowUnits());
      break;
    default:
      break;
  }
  return {};
}

Error Kmp::ReadMessage(AVPacket& pkt) {
  for (;;) {
    if (Error err = readOneMessage(pkt)) {
      pkt = AVPacket();
      return err;
    }
    keepAliveTime.store(nowUnits());
    if (isMedia(pkt.TypeID)) return {};
  }
}

Error Kmp::sendCmdMessage(uint8_t type) {
  if (!conn) return Error("kmp session is not connected");
  AVPacket pkt;
  pkt.TypeID = type;
  return conn->Write(flv::CreateTag(pkt)).err;
}

Error Kmp::sendStringMessage(uint8_t type, std::string_view text) {
  if (!conn) return Error("kmp session is not connected");
  AVPacket pkt;
  pkt.TypeID = type;
  pkt.Length = static_cast<uint32_t>(text.size());
  pkt.Body = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return conn->Write(flv::CreateTag(pkt)).err;
}

void Kmp::keepAlive(bool publishing) {
  const auto period = timeUnit * KeepAliveTimeout;
  auto next = clock->Now() + period;
  for (;;) {
    if (doneChan->WaitUntil(*clock, next)) return;
    // As a ticker: a late tick is not made up for.
    next += period;
    const auto now = clock->Now();
    if (next <= now) next = now + period;

    if (!keepAliveTick(publishing)) return;
  }
}

bool Kmp::silent() const { return nowUnits() - keepAliveTime.load() > kSilenceLimit; }

bool Kmp::keepAliveTick(bool publishing) {
  if (!publishing) (void)sendCmdMessage(kFrameKeepAlive);
  if (silent()) {
    Close();
    return false;
  }
  return true;
}

void Kmp::keepAliveOnLoop() {
  // A keep-alive that would wait for the peer's acknowledgements is left out: the peer
  // is not taking anything then, and the silence rule below still holds.
  if (!conn->WriteWouldWait()) (void)sendCmdMessage(kFrameKeepAlive);
  if (silent()) {
    loopConn_->closeOnNextRead();
    return;
  }
  // As a ticker: a late tick is not made up for.
  const auto period = timeUnit * KeepAliveTimeout;
  const auto now = std::chrono::steady_clock::now();
  nextKeepAlive_ += period;
  if (nextKeepAlive_ <= now) nextKeepAlive_ = now + period;
  keepAliveTimer_.ArmAt(nextKeepAlive_);
}

void Kmp::sender() {
  std::vector<uint8_t> data;
  while (dataChan->Pop(data)) {
    IoResult r = conn->Write(data);
    if (r.err) return;
    OutBytes += static_cast<int64_t>(data.size());
  }
}

void Kmp::publishReader() {
  AVPacket pkt;
  while (!ReadMessage(pkt)) {
  }
}

void Kmp::Close() {
  {
    // Only the claim is under the lock: the farewell pause below parks a fiber.
    std::lock_guard lk(lock);
    if (isClose) return;
    isClose = true;
  }
  keepAliveTimer_.Cancel();
  if (doneChan) doneChan->Close();
  if (dataChan) dataChan->Close();
  if (isClient && conn) {
    (void)sendCmdMessage(kFrameClose);
    // On a watch's fiber the loop's other streams go on, and the session's own KCP ticks
    // with it: the frame is acknowledged (or sent again) within the pause.
    fiber::SleepFor(closePause);
  }
  if (conn) conn->Close();
  // With the queue and the connection closed the publishing threads end at once; once
  // they have, nothing but the keep-alive thread (which may be the caller) still uses
  // the session, so the owner may read its counters.
  for (std::thread* t : {&senderThread_, &readerThread_}) fiber::JoinThread(*t);
}

}  // namespace pacelens::kmp
