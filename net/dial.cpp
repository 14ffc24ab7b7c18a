#include "net/dial.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/this_coro.hpp>

#include "access/ip.h"
#include "net/addr.h"
#include "net/resolve.h"
#include "net/sockopt.h"
#include "net/spare.h"

namespace qg::net {
namespace {

using Endpoint = asio::generic::stream_protocol::endpoint;

asio::awaitable<base::Result<std::vector<Endpoint>>> resolveTcp(std::string_view address,
                                                                Clock::time_point deadline) {
  auto parts = splitHostPort(address);
  if (!parts) co_return tl::unexpected(parts.error());
  auto [host, portText] = *parts;

  // A numeric address needs no resolver: build the endpoint from the parsed bytes.
  auto port = cachedPort(portText);
  auto ip = access::parseIPText(host);
  if (port && ip) {
    asio::ip::address addr;
    if (ip->writtenAsV4) {
      asio::ip::address_v4::bytes_type v4;
      std::copy(ip->addr.begin() + 12, ip->addr.end(), v4.begin());
      addr = asio::ip::address_v4(v4);
    } else {
      addr = asio::ip::address_v6(ip->addr);
    }
    co_return std::vector<Endpoint>{asio::ip::tcp::endpoint(addr, *port)};
  }

  // On the resolver's threads, so that lookups run side by side and the deadline can
  // cut one short; a known port goes as a number, the services file read once.
  std::string service = port ? std::to_string(*port) : std::string(portText);
  std::vector<Endpoint> out;
  std::string name(host);
  auto found = co_await Resolver::system().resolve(name, service, deadline, out);
  if (!found) co_return tl::unexpected(found.error());
  co_return out;
}

// Checked here: Asio's endpoint throws on a path that does not fit sun_path with its NUL.
base::Result<Endpoint> unixEndpoint(const std::string& path) {
  constexpr size_t kMax = sizeof(sockaddr_un::sun_path) - 1;
  if (path.size() > kMax)
    return base::fail("unix socket address longer than " + std::to_string(kMax) + " bytes");
  if (!path.empty() && path[0] == '@')
    return asio::local::stream_protocol::endpoint(std::string(1, '\0') + path.substr(1));
  return asio::local::stream_protocol::endpoint(path);
}

}  // namespace

asio::awaitable<base::Result<Conn>> dial(const std::string& network, const std::string& address,
                                         int64_t timeoutNs) {
  if (timeoutNs < 0) co_return timedOut();
  Clock::time_point deadline = timeoutNs == 0 ? Clock::time_point::max() : after(timeoutNs);
  auto executor = co_await asio::this_coro::executor;

  std::vector<Endpoint> endpoints;
  if (network == "unix") {
    auto ep = unixEndpoint(address);
    if (!ep) co_return tl::unexpected(ep.error());
    endpoints.push_back(*ep);
  } else {
    auto resolved = co_await resolveTcp(address, deadline);
    if (!resolved) co_return tl::unexpected(resolved.error());
    endpoints = std::move(*resolved);
    if (endpoints.empty()) co_return base::fail("lookup " + address + ": no addresses");
  }

  // Try the addresses in order, as long as time is left; report the first failure.
  base::Error first;
  for (const Endpoint& ep : endpoints) {
    // Non-blocking and close-on-exec from the start, and joining the loop's set only if a
    // wait comes: no system call beyond the socket itself.
    const int family = ep.protocol().family(), protocol = ep.protocol().protocol();
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    // Out of descriptors, the request that took the last one still gets its upstream.
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && releaseSpareDescriptor())
      fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
      if (first.msg.empty()) first = base::Error{std::strerror(errno), errno};
      continue;
    }
    Conn conn(Loop::of(contextOf(executor)), fd, address);
    conn.setWriteDeadline(deadline);
    auto ok = co_await conn.connect(ep);
    if (ok) {
      if (network != "unix") setTcpOptions(conn.fd());
      conn.setWriteDeadline(Clock::time_point::max());
      co_return std::move(conn);
    }
    if (first.msg.empty()) first = ok.error();
    if (ok.error().code == ETIMEDOUT) break;
  }
  co_return tl::unexpected(first);
}

}  // namespace qg::net
