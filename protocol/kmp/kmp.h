// KMP: FLV tags as frames over a KCP byte stream. The client opens with a 46-byte block
// and a play (or publish) request, reads the server's frames, proves its liveness with
// keep-alive frames, closes itself when the server falls silent, and says goodbye with a
// closing frame.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/base/base.h"
#include "utils/clock.h"
#include "utils/error.h"
#include "utils/fiber.h"
#include "utils/io.h"
#include "utils/phase.h"

namespace pacelens::kmp {

inline constexpr size_t kOpeningBlockSize = 46;
// The digest prefix is a key shared with the server; it comes from this variable.
inline constexpr char kDigestPrefixEnv[] = "PACELENS_KMP_DIGEST_PREFIX";
inline constexpr char kDefaultDigestPrefix[] = "kmp01";
inline constexpr size_t kDigestPrefixSize = 5;

// Frame types (the FLV tag type of each frame).
inline constexpr uint8_t kFrameClose = 0;      // goodbye, no data
inline constexpr uint8_t kFrameError = 1;      // data: the error text
inline constexpr uint8_t kFrameAck = 2;        // server's liveness, any data
inline constexpr uint8_t kFramePlay = 3;       // data: the URL text
inline constexpr uint8_t kFramePublish = 4;    // data: the URL text
inline constexpr uint8_t kFrameKeepAlive = 5;  // client's liveness, no data

// Seconds without a frame after which a keep-alive tick closes the session (a player on
// a fiber: at its next read).
inline constexpr int64_t kSilenceLimit = 15;

// KCP settings of a dialled session.
inline constexpr int kMtu = 1350;
inline constexpr int kUpdateIntervalMs = 40;
inline constexpr int kFastResend = 2;
inline constexpr int kWindow = 1024;

// The byte stream a session runs over: a KCP session, or memory in tests.
class Conn : public ByteSource, public ByteSink {
 public:
  // Pending and later reads and writes fail. Must be safe against a concurrent Read.
  virtual void Close() = 0;
  // A read still waiting at this point fails with a kTimeout error; time_point{}
  // clears it. Streams without a clock (memory in tests) ignore it.
  virtual void SetReadDeadline(std::chrono::steady_clock::time_point deadline) {}
  // A Write now would wait for the peer (a full send window).
  virtual bool WriteWouldWait() { return false; }
};

// Dials host:port and applies the session settings; looking the host up ends at deadline
// (time_point{}: no bound).
using Dialer =
    std::function<Error(const std::string& host, const std::string& port,
                        std::chrono::steady_clock::time_point deadline, std::unique_ptr<Conn>&)>;
// The KCP dial: no encryption, no FEC, MTU 1350, stream mode, nodelay (0, 40, 2, 1),
// windows 1024/1024. A name is looked up first, within deadline.
Error DialKcp(const std::string& host, const std::string& port,
              std::chrono::steady_clock::time_point deadline, std::unique_ptr<Conn>& conn);

// The prefix from PACELENS_KMP_DIGEST_PREFIX, kDefaultDigestPrefix when it is unset.
// Anything but 5 printable ASCII characters is refused. The value is never put in the
// error text.
Error DigestPrefixFromEnv(std::string& prefix);

// MD5 hex of prefix + decimal createTime + "-" + path.
std::string Digest(std::string_view prefix, int64_t createTime, std::string_view path);

//  0      4    5    6              14                                 46
//  +------+----+----+--------------+----------------------------------+
//  | KMP! | 00 | 01 | createTime   | digest: 32 lower-case hex chars  |
//  +------+----+----+--------------+----------------------------------+
//  createTime: ms since the epoch, signed 64-bit big-endian
std::vector<uint8_t> OpeningBlock(std::string_view prefix, int64_t createTime,
                                  std::string_view path);

// A bounded queue of byte sequences that can be closed, as a Go channel: Push waits
// while it is full, Pop while it is empty; after Close, Pop drains what is left and
// then reports the end, and Push refuses.
class DataQueue {
 public:
  explicit DataQueue(size_t capacity) : capacity_(capacity) {}
  bool Push(std::vector<uint8_t> data);
  bool Pop(std::vector<uint8_t>& data);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> items_;
  size_t capacity_;
  bool closed_ = false;
};

// A stop signal used only by closing it.
class DoneSignal {
 public:
  void Close();
  bool closed();
  // Waits until closed or the deadline on clock; true when closed.
  bool WaitUntil(Clock& clock, Clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

struct Kmp : BaseClient {
  // The owner fills the record: BaseClient from NewBaseClient("kmp"), the queues and the
  // keep-alive period in seconds.
  Kmp(BaseClient base, std::shared_ptr<DataQueue> dataChan, std::shared_ptr<DoneSignal> doneChan,
      int64_t keepAliveTimeout);
  // Closes the session (with its closing frame when not closed yet) and joins its
  // threads.
  ~Kmp();
  Kmp(const Kmp&) = delete;
  Kmp& operator=(const Kmp&) = delete;

  // Dials, writes the opening block and the request, and reads the first reply (which
  // is dropped whatever its type), within connectDeadline when set. Starts the
  // keep-alive ticks, and when publishing the sender and the reader. A player on a fiber
  // ticks on a timer of the fiber's loop, with the steady clock, whether it reads or
  // not; the silence it finds closes the session at the next read (see LoopConn).
  // Elsewhere the ticks are a thread's.
  Error connect(const std::string& url, bool publish);
  // The next audio, video or script-data frame; control frames are handled on the way.
  Error ReadMessage(AVPacket& pkt);
  // Once only (a second call returns at once): stops the ticks and the threads, sends the
  // closing frame if this end dialled, gives it 100 ms to leave, closes the connection, and
  // waits for the publishing threads to end. Safe against a read blocked in another
  // thread: that read fails.
  void Close();

  // Reads one frame into pkt and returns the error of its handling (or of the read, in
  // which case pkt is not filled).
  Error readOneMessage(AVPacket& pkt);
  Error handleMessage(const AVPacket& pkt);
  Error sendCmdMessage(uint8_t type);
  Error sendStringMessage(uint8_t type, std::string_view text);

  std::unique_ptr<Conn> conn;
  fiber::Mutex lock;  // guards isClose
  std::unique_ptr<BufferedReader> bufReader;
  std::shared_ptr<DataQueue> dataChan;
  std::shared_ptr<DoneSignal> doneChan;
  bool isClient = false;
  bool isClose = false;
  std::string requestURI;
  int64_t KeepAliveTimeout = 0;  // in time units (seconds)
  // Time of the last refreshing frame in whole units of the monotonic clock (counted
  // from its own zero point, not from the calendar epoch); 0 until then.
  std::atomic<int64_t> keepAliveTime{0};

  // Settings with the production values; tests change them before connect.
  std::string digestPrefix = kDefaultDigestPrefix;
  Dialer dial = DialKcp;
  // The length of one "second" of the keep-alive rules: the tick period, the silence
  // limit and keepAliveTime all count in it. Tests shorten it to run the same
  // arithmetic faster.
  std::chrono::milliseconds timeUnit{1000};
  // The clock of the keep-alive rules (ticks, silence, keepAliveTime): monotonic, so a
  // change of the system time neither closes a live session nor keeps a dead one.
  // Tests give a clock they move by hand.
  Clock* clock = &SteadyClock();
  // The pause after the closing frame.
  std::chrono::milliseconds closePause{100};
  // Bounds connect from the dial to the first reply; time_point{} for no bound.
  std::chrono::steady_clock::time_point connectDeadline{};
  // Told of kResolve and kConnect once dialled, kHandshake at the first reply.
  PhaseHook onPhase;

 private:
  class LoopConn;

  int64_t nowUnits() const;
  // More than kSilenceLimit units since the last refreshing frame.
  bool silent() const;
  void keepAlive(bool publishing);
  // One tick of the keep-alive rules: the keep-alive frame (unless publishing), then the
  // silence limit, which closes the session (false then).
  bool keepAliveTick(bool publishing);
  // The same on the loop's timer, which must not wait (see connect).
  void keepAliveOnLoop();
  void sender();
  void publishReader();

  std::thread keepAliveThread_;
  std::thread senderThread_;
  std::thread readerThread_;
  LoopConn* loopConn_ = nullptr;  // conn, when the ticks run on the loop
  std::chrono::steady_clock::time_point nextKeepAlive_{};
  fiber::Timer keepAliveTimer_;  // last: gone before what it uses
};

}  // namespace pacelens::kmp
