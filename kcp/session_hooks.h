// A seam for the tests of the KCP session: the system call that sends a batch of
// datagrams can be replaced, to play a full socket buffer or to watch what is sent.
#pragma once

#include <sys/socket.h>

#include <functional>

namespace pacelens::kcp::hooks {

// As sendmmsg(fd, msgs, n, 0): the count sent, or -1 with errno set.
using SendBatch = std::function<int(int fd, mmsghdr* msgs, unsigned n)>;
// Every session of the process sends through hook from now on; an empty hook restores
// the system call.
void SetSendBatch(SendBatch hook);

}  // namespace pacelens::kcp::hooks
