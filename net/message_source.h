// A source of whole messages, each read as a byte source: what a WebSocket
// connection gives its reader. Kept free of any network library so that the
// protocol layers and their tests can use it without pulling one in.
#pragma once

#include "utils/error.h"
#include "utils/io.h"

namespace pacelens::net {

class MessageSource {
 public:
  virtual ~MessageSource() = default;
  // Waits for the next data message and points reader at its content, valid until
  // the next call. Whatever the caller left unread of the previous message is dropped.
  virtual Error NextReader(ByteSource*& reader) = 0;
};

}  // namespace pacelens::net
