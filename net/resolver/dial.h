// Connecting to the upstream.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "net/sockets/conn.h"

namespace qg::net {

// A new connection of kind "tcp" (host:port; a host name is resolved anew on every
// call, a numeric address never touches the resolver) or "unix" (a socket path, "@"
// first for the abstract namespace). timeoutNs bounds the whole attempt; 0 sets no
// bound of our own and a negative one fails at once with a time-out. The connection
// is on `loop`, the caller's own.
Task<base::Result<Conn>> dial(Loop& loop, const std::string& network, const std::string& address,
                              int64_t timeoutNs);

// What a new connection sends first: a, then b, written whole; and the time both its
// deadlines are set to from the connect's end (after(timeoutNs): zero or below has
// passed already).
struct FirstWrite {
  std::span<const char> a, b;
  int64_t timeoutNs = 0;
};
// Which step of dialling and sending failed.
enum class DialStep { Connect, Write };

// dial(), then the first write. A TCP handshake is taken to have ended when that write
// succeeds, and its failure is then the write's failure; a write that cannot start, or
// fails before any byte has gone, is the connect's, the connect waited for when it goes
// on. So no look at the connection's state comes between, and over loopback, where the
// handshake has mostly ended with the connect call, no wait either. `failedAt` tells
// which step failed.
Task<base::Result<Conn>> dial(Loop& loop, const std::string& network, const std::string& address,
                              int64_t timeoutNs, FirstWrite first, DialStep& failedAt);

}  // namespace qg::net
