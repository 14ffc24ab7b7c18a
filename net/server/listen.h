// The listening socket and the connections accepted from it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <sys/socket.h>

#include "base/error.h"
#include "net/sockets/conn.h"

namespace qg::net {

// Opens a TCP listener on host:port with address reuse, port reuse for listenAlso (yet
// failing, as a plain listener would, where anything else holds the address) and the
// TCP options of every connection, which accepted sockets inherit. An empty host, 0.0.0.0 or ::
// listens on every address of both families where the system has IPv6; a host name is resolved
// once, its first IPv4 address preferred. Returns the socket's descriptor.
[[nodiscard]] base::Result<int> listenTcp(const std::string& address);

// One more listener like `fd`, one of listenTcp's, on the same address, non-blocking: the
// kernel spreads the connections among them.
[[nodiscard]] base::Result<int> listenAlso(int fd);

// The service's listener: the socket systemd passed (LISTEN_FDS=1 with LISTEN_PID ours),
// checked to be a listening TCP socket and given the options listenTcp sets where it
// still can (its blocking mode left as passed), else a new one on `address`. The
// LISTEN_ variables are removed either way, so nothing started later takes them for
// its own. `shown` becomes the address for the start line: the passed socket's real
// one, or `address` as given. An error reads "WHERE: why", WHERE being the address or
// the passed socket.
struct Listener {
  int fd = -1;
  bool passed = false;  // by the service manager, which holds it open too
};
[[nodiscard]] base::Result<Listener> openListener(const std::string& address, std::string& shown);

// A connection just taken from the listening socket, not yet a Conn.
struct Accepted {
  int fd = -1;
  sockaddr_storage peer{};
  socklen_t len = 0;
};

// From now on the listener admits no new connection while one waits in its queue (the
// new one's handshake is left to its retry, refused once the listener is closed); what
// waits already stays. Then how many wait, nullopt where the system does not say.
void holdOffNewConnections(int listenFd);
std::optional<size_t> queuedConnections(int listenFd);

// Accepts one connection from the listening descriptor; a failure carries the error
// number (EAGAIN on the non-blocking listener: none waiting, or another worker took it).
// EAGAIN carries no message: it ends nearly every round of accepts and is never logged,
// nor does a failure when memory is too short for its message. It never throws.
[[nodiscard]] base::Result<Accepted> acceptOne(int listenFd) noexcept;

// Failures that an immediate retry would only repeat: the process or the system is out
// of descriptors or memory, or the listener itself is broken (a passed socket shut down
// by its other holder gives EINVAL). The others belong to the one connection that failed
// on its way in.
bool acceptShouldPause(int error);

// The connection of an accepted descriptor, on the loop, owning it from now on (also when
// this throws: it is closed then). Call it on the loop's thread.
Conn adopt(const Accepted& a, Loop& loop);

}  // namespace qg::net
