#include "net/sockets/endpoint.h"

#include <netinet/in.h>
#include <sys/un.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace qg::net {

Endpoint::Endpoint(const base::ParsedIP& ip, uint16_t port) {
  if (ip.writtenAsV4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr_);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip.addr.data() + 12, 4);
    len_ = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr_);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, ip.addr.data(), 16);
    len_ = sizeof *in6;
  }
}

Endpoint::Endpoint(const sockaddr* sa, socklen_t len) {
  len_ = std::min<socklen_t>(len, sizeof addr_);
  std::memcpy(&addr_, sa, len_);
}

base::Result<Endpoint> Endpoint::unixPath(std::string_view path) {
  // A path leaves room for its NUL; an abstract name's '@' stands for the NUL before it.
  constexpr size_t kMax = sizeof(sockaddr_un::sun_path) - 1;
  const bool abstract = !path.empty() && path[0] == '@';
  if (path.empty()) return base::fail("empty unix socket address");
  if (path.size() - (abstract ? 1 : 0) > kMax)
    return base::fail("unix socket address longer than " + std::to_string(kMax) + " bytes");
  Endpoint ep;
  auto* un = reinterpret_cast<sockaddr_un*>(&ep.addr_);
  un->sun_family = AF_UNIX;
  std::memcpy(un->sun_path, path.data(), path.size());
  // An abstract name is its bytes after a NUL, and no NUL of its own ends it; a path's
  // NUL is counted in.
  if (abstract) un->sun_path[0] = '\0';
  ep.len_ = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
  return ep;
}

}  // namespace qg::net
