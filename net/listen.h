// The listening socket.
#pragma once

#include <string>

#include "base/error.h"

namespace qg::net {

// Opens a TCP listener on host:port with address reuse and the TCP options of every
// connection, which accepted sockets inherit. An empty host, 0.0.0.0 or :: listens on
// every address of both families where the system has IPv6; a host name is resolved
// once, its first IPv4 address preferred. Returns the socket's descriptor.
[[nodiscard]] base::Result<int> listenTcp(const std::string& address);

}  // namespace qg::net
