#include "tools/pacelens/load/fd_limit.h"

#include <sys/resource.h>

#include "utils/format.h"

namespace pacelens::load {

namespace {

constexpr uint64_t kPerPlayer = 2;
constexpr uint64_t kMargin = 64;

}  // namespace

uint64_t DescriptorsFor(int64_t players) {
  return uint64_t(players < 0 ? 0 : players) * kPerPlayer + kMargin;
}

uint64_t SoftLimitFor(uint64_t need, uint64_t soft, uint64_t hard) {
  if (soft >= need) return soft;
  if (hard < need) return 0;
  return need;
}

Error RaiseDescriptorLimit(uint64_t need) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Errorf(ErrorKind::kOther, "cannot read the file descriptor limit (RLIMIT_NOFILE)");
  }
  const uint64_t soft = SoftLimitFor(need, limit.rlim_cur, limit.rlim_max);
  if (soft == 0) {
    return Errorf(ErrorKind::kOther,
                  "%d file descriptors needed, but the hard limit (RLIMIT_NOFILE) is %d: "
                  "raise it (ulimit -Hn, LimitNOFILE=) or play fewer",
                  need, uint64_t(limit.rlim_max));
  }
  if (soft == limit.rlim_cur) return {};
  limit.rlim_cur = soft;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Errorf(ErrorKind::kOther, "cannot raise the file descriptor limit (RLIMIT_NOFILE) to %d",
                  need);
  }
  return {};
}

}  // namespace pacelens::load
