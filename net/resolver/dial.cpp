#include "net/resolver/dial.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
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

// A numeric address, the common target, needs no resolver and no list: `one` is filled,
// and the result is true. A name gives false, for resolveName.
base::Result<bool> numericTcp(std::string_view address, Endpoint& one) {
  auto parts = splitHostPort(address);
  if (!parts) return tl::unexpected(parts.error());
  auto [host, portText] = *parts;
  auto port = cachedPort(portText);
  auto ip = base::parseIPText(host);
  if (!port || !ip) return false;
  one = Endpoint(*ip, *port);
  return true;
}

// A name's addresses are looked up into `found`, on the resolver's threads, so that
// lookups run side by side and the deadline can cut one short; a known port goes as a
// number, the services file read once.
Task<base::Status> resolveName(Loop& loop, std::string_view address, Clock::time_point deadline,
                               Endpoints& found) {
  auto parts = splitHostPort(address);
  if (!parts) co_return tl::unexpected(parts.error());
  auto [host, portText] = *parts;
  auto port = cachedPort(portText);
  std::string service = port ? std::to_string(*port) : std::string(portText);
  std::string name(host);
  auto looked = co_await Resolver::system().resolve(loop, name, service, deadline, found);
  if (!looked) co_return looked;
  if (found.empty()) co_return base::fail("lookup " + std::string(address) + ": no addresses");
  co_return base::Status{};
}

}  // namespace

namespace {

// One socket per address, in order, as long as time is left: the first connected,
// else the first failure. With `first`, each connect goes on as the first write.
Task<base::Result<Conn>> connectAny(Loop& loop, const std::string& network,
                                    const std::string& address, int64_t timeoutNs,
                                    std::optional<FirstWrite> first, DialStep* failedAt) {
  if (timeoutNs < 0) co_return timedOut();
  Clock::time_point deadline = timeoutNs == 0 ? Clock::time_point::max() : after(timeoutNs);

  Endpoint one;
  Endpoints found;
  if (network == "unix") {
    auto ep = Endpoint::unixPath(address);
    if (!ep) co_return tl::unexpected(ep.error());
    one = *ep;
  } else {
    auto numeric = numericTcp(address, one);
    if (!numeric) co_return tl::unexpected(numeric.error());
    if (!*numeric) {
      auto resolved = co_await resolveName(loop, address, deadline, found);
      if (!resolved) co_return tl::unexpected(resolved.error());
    }
  }
  std::span<const Endpoint> endpoints = found.empty() ? std::span(&one, 1) : std::span(found);

  base::Error firstError;
  for (const Endpoint& ep : endpoints) {
    // Non-blocking and close-on-exec from the start, and joining the loop's set only if a
    // wait comes: no system call beyond the socket itself.
    const int family = ep.family();
    // Out of descriptors, the request that took the last one still gets its upstream:
    // the worker's reserve is given up for it.
    auto open = [&loop, family](int& err) {
      int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0 && outOfDescriptors(errno) && loop.releaseReserveDescriptor())
        fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      err = fd < 0 ? errno : 0;
      return fd;
    };
    int err = 0;
    int fd = open(err);
    // Still none: another connection's close frees one soon, and takes the spare back.
    if (fd < 0 && outOfDescriptors(err)) {
      const auto until = std::min(deadline, Clock::now() + kDescriptorWait);
      for (Clock::duration nap = kFirstDescriptorNap;
           fd < 0 && outOfDescriptors(err) && Clock::now() < until;
           nap = std::min<Clock::duration>(nap * 2, kLongestDescriptorNap)) {
        co_await sleepUntil(loop, std::min(until, Clock::now() + nap));
        fd = open(err);
      }
    }
    if (fd < 0) {
      if (firstError.msg.empty()) firstError = base::Error{std::strerror(err), err};
      continue;
    }
    // Set before the handshake, they are flags on a socket that has no connection yet:
    // set after it, each keep-alive option restarts the connection's timer.
    if (network != "unix") setTcpOptions(fd);
    Conn conn(loop, fd, address);
    if (network == "unix") conn.setLocal();
    conn.setWriteDeadline(deadline);
    base::Status ok;
    size_t sent = 0;
    if (auto started = conn.startConnect(ep); !started) {
      ok = tl::unexpected(started.error());
    } else if (!*started) {
      // Under way. The first write takes bytes only once the handshake has ended (it
      // takes none while the handshake goes on: nothing else is queued), and fails with
      // the handshake's error; one that cannot start, its deadline passed, or that takes
      // none, waits for the handshake's end.
      if (first && first->timeoutNs > 0) {
        auto n = conn.tryWrite(first->a, first->b);
        if (n) sent = *n;
        // As the handshake's own errors do, it carries no code: only our deadline's
        // time-out ends the tries.
        if (!n) ok = n.error().msg == kTimeout ? timedOut() : base::fail(n.error().msg);
      }
      if (ok && sent == 0) ok = co_await conn.finishConnect();
    }
    if (!ok) {
      if (firstError.msg.empty()) firstError = ok.error();
      if (ok.error().code == ETIMEDOUT) break;
      continue;
    }
    conn.setWriteDeadline(Clock::time_point::max());
    if (first) {
      *failedAt = DialStep::Write;
      conn.setDeadline(after(first->timeoutNs));
      const size_t fromA = std::min(sent, first->a.size());
      auto wrote = co_await conn.writeAll(first->a.subspan(fromA), first->b.subspan(sent - fromA));
      if (!wrote) co_return tl::unexpected(wrote.error());
    }
    co_return std::move(conn);
  }
  co_return tl::unexpected(firstError);
}

}  // namespace

Task<base::Result<Conn>> dial(Loop& loop, const std::string& network, const std::string& address,
                              int64_t timeoutNs) {
  return connectAny(loop, network, address, timeoutNs, std::nullopt, nullptr);
}

Task<base::Result<Conn>> dial(Loop& loop, const std::string& network, const std::string& address,
                              int64_t timeoutNs, FirstWrite first, DialStep& failedAt) {
  failedAt = DialStep::Connect;
  return connectAny(loop, network, address, timeoutNs, first, &failedAt);
}

}  // namespace qg::net
