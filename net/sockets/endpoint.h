// An address to connect a stream socket to.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace qg::net {

// A socket address as connect(2) takes it: an IP and port, or a Unix socket path.
class Endpoint {
 public:
  Endpoint() = default;
  // IPv4 when the address was written as one, else IPv6.
  Endpoint(const base::ParsedIP& ip, uint16_t port);
  // What a lookup gave; longer than any socket address, it is cut to fit.
  Endpoint(const sockaddr* sa, socklen_t len);
  // A path, or with "@" first a name in the abstract namespace; fails when it does not
  // fit the address (with its NUL, for a path).
  static base::Result<Endpoint> unixPath(std::string_view path);

  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return len_; }
  int family() const { return addr_.ss_family; }

 private:
  sockaddr_storage addr_{};
  socklen_t len_ = 0;
};

using Endpoints = std::vector<Endpoint>;

}  // namespace qg::net
