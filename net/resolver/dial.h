// Connecting to the upstream.
#pragma once

#include <cstdint>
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

}  // namespace qg::net
