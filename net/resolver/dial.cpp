#include "net/resolver/dial.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>
#include <string_view>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "base/ip.h"
#include "net/resolver/resolve.h"
#include "net/runtime/alarm.h"
#include "net/sockets/addr.h"
#include "net/sockets/sockopt.h"

namespace qg::net {
namespace {

using namespace std::chrono_literals;

// Out of descriptors, a dial waits for one this long at most where it has no time-out of
// its own, trying again after a few milliseconds, then twice as long each time, up to
// the longest nap.
constexpr auto kDescriptorWait = 1s;
constexpr auto kFirstDescriptorNap = 2ms;
constexpr auto kLongestDescriptorNap = 50ms;

bool outOfDescriptors(int err) {
  return err == EMFILE || err == ENFILE;
}

// A numeric address, the common target, needs no resolver and no list: `one` is filled.
// A name's addresses are looked up into `found`, on the resolver's threads, so that
// lookups run side by side and the deadline can cut one short; a known port goes as a
// number, the services file read once.
Task<base::Status> resolveTcp(Loop& loop, std::string_view address, Clock::time_point deadline,
                              Endpoint& one, Endpoints& found) {
  auto parts = splitHostPort(address);
  if (!parts) co_return tl::unexpected(parts.error());
  auto [host, portText] = *parts;

  auto port = cachedPort(portText);
  auto ip = base::parseIPText(host);
  if (port && ip) {
    one = Endpoint(*ip, *port);
    co_return base::Status{};
  }

  std::string service = port ? std::to_string(*port) : std::string(portText);
  std::string name(host);
  auto looked = co_await Resolver::system().resolve(loop, name, service, deadline, found);
  if (!looked) co_return looked;
  if (found.empty()) co_return base::fail("lookup " + std::string(address) + ": no addresses");
  co_return base::Status{};
}

}  // namespace

Task<base::Result<Conn>> dial(Loop& loop, const std::string& network, const std::string& address,
                              int64_t timeoutNs) {
  if (timeoutNs < 0) co_return timedOut();
  Clock::time_point deadline = timeoutNs == 0 ? Clock::time_point::max() : after(timeoutNs);

  Endpoint one;
  Endpoints found;
  if (network == "unix") {
    auto ep = Endpoint::unixPath(address);
    if (!ep) co_return tl::unexpected(ep.error());
    one = *ep;
  } else {
    auto resolved = co_await resolveTcp(loop, address, deadline, one, found);
    if (!resolved) co_return tl::unexpected(resolved.error());
  }
  std::span<const Endpoint> endpoints = found.empty() ? std::span(&one, 1) : std::span(found);

  // Try the addresses in order, as long as time is left; report the first failure.
  base::Error first;
  for (const Endpoint& ep : endpoints) {
    // Non-blocking and close-on-exec from the start, and joining the loop's set only if a
    // wait comes: no system call beyond the socket itself.
    const int family = ep.family();
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Out of descriptors, the request that took the last one still gets its upstream.
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && loop.releaseReserveDescriptor())
      fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int err = fd < 0 ? errno : 0;
    // Still none: another connection's close frees one soon, and takes the spare back.
    if (fd < 0 && outOfDescriptors(err)) {
      const auto until = std::min(deadline, Clock::now() + kDescriptorWait);
      for (Clock::duration nap = kFirstDescriptorNap;
           fd < 0 && outOfDescriptors(err) && Clock::now() < until;
           nap = std::min<Clock::duration>(nap * 2, kLongestDescriptorNap)) {
        co_await sleepUntil(loop, std::min(until, Clock::now() + nap));
        fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0 && outOfDescriptors(errno) && loop.releaseReserveDescriptor())
          fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        err = fd < 0 ? errno : 0;
      }
    }
    if (fd < 0) {
      if (first.msg.empty()) first = base::Error{std::strerror(err), err};
      continue;
    }
    Conn conn(loop, fd, address);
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
