// Readiness: the service manager's datagram protocol, without its library.
#include "net/server/notify.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qg::net {

void notifyReady() {
  const char* where = std::getenv("NOTIFY_SOCKET");
  const std::string path = where ? where : "";
  unsetenv("NOTIFY_SOCKET");
  if (path.empty() || (path[0] != '/' && path[0] != '@')) return;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() > sizeof sa.sun_path) return;
  std::memcpy(sa.sun_path, path.data(), path.size());
  if (path[0] == '@') sa.sun_path[0] = '\0';  // abstract: no terminating NUL counts
  const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  static constexpr char kReady[] = "READY=1";
  // Never waits: a manager whose queue is full must not hold up serving.
  ::sendto(fd, kReady, sizeof kReady - 1, MSG_NOSIGNAL | MSG_DONTWAIT,
           reinterpret_cast<sockaddr*>(&sa), len);
  ::close(fd);
}

}  // namespace qg::net
