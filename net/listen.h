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

// The service's listener: the socket systemd passed (LISTEN_FDS=1 with LISTEN_PID ours),
// checked to be a listening TCP socket and given the options listenTcp sets where it
// still can, else a new one on `address`. The LISTEN_ variables are removed either way,
// so nothing started later takes them for its own. `shown` becomes the address for the
// start line: the passed socket's real one, or `address` as given. An error reads
// "WHERE: why", WHERE being the address or the passed socket.
[[nodiscard]] base::Result<int> openListener(const std::string& address, std::string& shown);

}  // namespace qg::net
