#include "net/server/listen.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>

#include <fcntl.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/quote.h"
#include "net/sockets/addr.h"
#include "net/sockets/sockopt.h"

namespace qg::net {
namespace {

// The longest queue the system allows: a larger backlog is cut to net.core.somaxconn.
constexpr int kListenBacklog = INT_MAX;

// A socket bound to the address, listening when `listening`: address reuse, so that a
// restarted service can listen again at once; with `sharedPort`, port reuse, so that
// each worker can have a listener of its own on it; the TCP options accepted sockets
// inherit.
base::Result<int> bound(const sockaddr* sa, socklen_t len, bool dualStack, bool sharedPort,
                        bool listening, int flags = 0) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | flags, IPPROTO_TCP);
  if (fd < 0) return base::fail(std::strerror(errno));
  const int on = 1, off = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (sharedPort) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (dualStack) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (listening) setTcpOptions(fd);
  if (::bind(fd, sa, len) != 0 || (listening && ::listen(fd, kListenBacklog) != 0)) {
    int err = errno;
    ::close(fd);
    return base::fail(std::strerror(err), err);
  }
  return fd;
}

uint16_t portOf(const sockaddr* sa) {
  return ntohs(sa->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(sa)->sin_port
                                        : reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
}

// Two of our services starting at the same moment could both pass the guard below
// (two bound sockets that do not listen may share a port) and then join each other's
// listeners. So whoever starts on a port holds this name (the abstract namespace is
// the network namespace's own, as ports are) until its first listener listens; the
// next waits for it, then finds the port taken. Held only while starting: services on
// other addresses of the port are free.
constexpr auto kStartLockWait = std::chrono::seconds(5);

base::Result<int> holdStartLock(uint16_t port) {
  const std::string name = "quillgate: starting on port " + std::to_string(port);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(std::strerror(errno));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path + 1, name.data(), name.size());  // sun_path[0] stays NUL
  const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const auto end = std::chrono::steady_clock::now() + kStartLockWait;
  while (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    int err = errno;
    if (err != EADDRINUSE || std::chrono::steady_clock::now() >= end) {
      ::close(fd);
      return base::fail(err == EADDRINUSE ? "another service is still starting on the port"
                                          : std::strerror(err));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return fd;
}

// Port reuse would let a second service (ours or another's, with the option set too)
// join this one's listeners unnoticed. So a socket without it is bound first, under the
// start lock: it fails wherever anything else holds the address, as a plain listener
// would. Closed before ours binds, so a start holds two descriptors at most (a small
// limit is the workers' to judge); meanwhile only what binds without port reuse can
// come, and ours then fails as it should. Later listeners of ours join the first. An ephemeral port
// is free by choice.
base::Result<int> bindAndListen(const sockaddr* sa, socklen_t len, bool dualStack) {
  if (portOf(sa) == 0) return bound(sa, len, dualStack, true, true);
  auto lock = holdStartLock(portOf(sa));
  if (!lock) return lock;
  auto guard = bound(sa, len, dualStack, false, false);
  if (!guard) {
    ::close(*lock);
    return guard;
  }
  ::close(*guard);
  auto fd = bound(sa, len, dualStack, true, true);
  ::close(*lock);
  return fd;
}

}  // namespace

base::Result<int> listenTcp(const std::string& address) {
  auto parts = splitHostPort(address);
  if (!parts) return tl::unexpected(parts.error());
  auto [host, portText] = *parts;
  auto port = parsePort(portText);
  if (!port) return tl::unexpected(port.error());

  if (host.empty() || host == "0.0.0.0" || host == "::") {
    int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    bool haveIPv6 = probe >= 0 || errno != EAFNOSUPPORT;
    if (probe >= 0) ::close(probe);
    if (haveIPv6) {
      sockaddr_in6 any6{};
      any6.sin6_family = AF_INET6;
      any6.sin6_addr = in6addr_any;
      any6.sin6_port = htons(*port);
      return bindAndListen(reinterpret_cast<sockaddr*>(&any6), sizeof any6, true);
    }
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_port = htons(*port);
    return bindAndListen(reinterpret_cast<sockaddr*>(&any4), sizeof any4, false);
  }

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string hostText(host);
  if (int rc = getaddrinfo(hostText.c_str(), nullptr, &hints, &list); rc != 0)
    return base::fail("lookup " + hostText + ": " + gai_strerror(rc));
  const addrinfo* pick = list;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next)
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  sockaddr_storage sa{};
  std::memcpy(&sa, pick->ai_addr, pick->ai_addrlen);
  socklen_t len = pick->ai_addrlen;
  freeaddrinfo(list);
  if (sa.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&sa)->sin_port = htons(*port);
  else
    reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port = htons(*port);
  return bindAndListen(reinterpret_cast<sockaddr*>(&sa), len, false);
}

base::Result<int> listenAlso(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return base::fail(std::strerror(errno));
  int v6only = 1;
  socklen_t optLen = sizeof v6only;
  bool dualStack = sa.ss_family == AF_INET6 &&
                   getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &optLen) == 0 && !v6only;
  return bound(reinterpret_cast<sockaddr*>(&sa), len, dualStack, true, true, SOCK_NONBLOCK);
}

namespace {

// The first descriptor systemd passes.
constexpr int kFirstPassedFd = 3;

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return value;
}

// The passed socket, made like our own: close-on-exec, address reuse and the TCP
// options accepted sockets inherit. Its blocking mode is left as passed.
base::Result<int> adoptPassed(int fd, std::string& shown) {
  const std::string where = "socket " + std::to_string(fd) + " from LISTEN_FDS";
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return base::fail(where + ": " + std::strerror(errno));
  const int domain = sa.ss_family;
  if ((domain != AF_INET && domain != AF_INET6) ||
      intOption(fd, SOL_SOCKET, SO_TYPE) != SOCK_STREAM ||
      intOption(fd, SOL_SOCKET, SO_PROTOCOL) != IPPROTO_TCP)
    return base::fail(where + ": not a TCP socket");
  if (intOption(fd, SOL_SOCKET, SO_ACCEPTCONN) != 1) return base::fail(where + ": not listening");
  // O_NONBLOCK, unlike close-on-exec, is the open socket's, shared with the manager: the
  // accept code's setting changes its copy too, harmless as it only polls, never accepts.
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return base::fail(where + ": " + std::strerror(errno));
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setTcpOptions(fd);
  shown = addressText(reinterpret_cast<sockaddr*>(&sa), len);
  return fd;
}

}  // namespace

base::Result<Listener> openListener(const std::string& address, std::string& shown) {
  const char* pidText = std::getenv("LISTEN_PID");
  const char* fdsText = std::getenv("LISTEN_FDS");
  // Meant for us only when LISTEN_PID names this process; otherwise left by a parent.
  const bool ours = pidText && fdsText && std::string_view(pidText) == std::to_string(getpid());
  const std::string fds = ours ? fdsText : "";
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) unsetenv(name);
  if (ours) {
    if (fds != "1") return base::fail("LISTEN_FDS=" + base::quote(fds) + ": expected one socket");
    auto fd = adoptPassed(kFirstPassedFd, shown);
    if (!fd) return tl::unexpected(fd.error());
    return Listener{*fd, true};
  }
  shown = address;
  auto fd = listenTcp(address);
  if (!fd) return base::fail(address + ": " + fd.error().msg);
  return Listener{*fd, false};
}

void holdOffNewConnections(int listenFd) {
  (void)::listen(listenFd, 0);  // the backlog alone changes; the queue is kept
}

std::optional<size_t> queuedConnections(int listenFd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(listenFd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      info.tcpi_state != TCP_LISTEN)
    return std::nullopt;
  return size_t(info.tcpi_unacked);  // a listener's: the length of its queue
}

base::Result<Accepted> acceptOne(int listenFd) noexcept {
  Accepted a;
  a.len = sizeof a.peer;
  a.fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&a.peer), &a.len,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (a.fd >= 0) return a;
  const int err = errno;
  // The end of nearly every round of accepting, and never shown: no text to build.
  if (err == EAGAIN || err == EWOULDBLOCK) return tl::unexpected(base::Error{{}, err});
  try {
    return base::fail(std::strerror(err), err);
  } catch (const std::bad_alloc&) {
    return tl::unexpected(base::Error{{}, err});  // out of memory: the number alone
  }
}

bool acceptShouldPause(int error) {
  switch (error) {
    // The connection's own: aborted before we took it, or a network error accept4
    // passes on from it.
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case ETIMEDOUT:
      return false;
    default:
      return true;
  }
}

Conn adopt(const Accepted& a, Loop& loop) {
  auto* peer = reinterpret_cast<const sockaddr*>(&a.peer);
  // An IP peer's text waits until a log line asks for it; only one without (a zone,
  // another family) is written now, from what only the accept knew.
  auto ip = peerIP(peer, a.len);
  std::string text;
  if (!ip) {
    try {
      text = addressText(peer, a.len);
    } catch (...) {
      ::close(a.fd);  // not owned by anything yet
      throw;
    }
  }
  Conn conn(loop, a.fd, text, ip);
  if (ip) conn.setPeerPort(portOf(peer));
  return conn;
}

}  // namespace qg::net
