// Host-name lookups off the worker threads, bounded by the caller's deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/runtime/deadlines.h"
#include "net/runtime/loop.h"
#include "net/runtime/task.h"
#include "net/sockets/endpoint.h"

namespace qg::net {

// The system's lookup (getaddrinfo, so /etc/hosts and every NSS source count): TCP
// endpoints of host and port, where port is decimal or a service name. It blocks.
[[nodiscard]] base::Result<Endpoints> systemLookup(const std::string& host,
                                                   const std::string& port);

// A decimal port, or a service name looked up once per name for the life of the
// process: the target's port is fixed config, not worth reading /etc/services for
// every request.
[[nodiscard]] base::Result<uint16_t> cachedPort(std::string_view port);

// How long a running lookup takes new requesters of its host and port. A healthy
// resolver answers within milliseconds; one still silent after this has most likely
// lost the query, which the stub resolver sends again only after its own time-out
// (five seconds by default), too long for anyone who comes later to wait.
inline constexpr Clock::duration kLookupShareWindow = std::chrono::milliseconds(250);

// A few threads that run blocking lookups for coroutines. getaddrinfo rather than an
// asynchronous DNS library: it keeps every source the system names (hosts file, NSS)
// and adds no dependency. It can neither be interrupted nor waited on in an event
// loop, so each lookup takes a thread and the coroutine races it against its
// deadline. A requester of a host and port waits for the newest lookup of it while
// that is queued or has run for less than the share window; past that it starts one
// of its own, which those after it share, so a lost query holds only the requesters
// that came in its window, and a name gets at most one new lookup per window. The
// first lookup of a name to find endpoints hands them to every requester of the name,
// whichever lookup each waits for (a queued one is then dropped); one that fails
// tells only its own requesters, as a newer one may yet succeed. Nothing is kept once
// endpoints are found, so the name's next requester starts a lookup anew. Clients that
// give up on a silent resolver thus leave at most one lookup a window behind them,
// never one each. A lookup whose requesters have all gone finishes on its own and its result is
// dropped; one still queued is never run. At most maxThreads are stuck on a silent
// resolver, and each gets free when the resolver's own time-out ends its lookup.
class Resolver {
 public:
  using Lookup =
      std::function<base::Result<Endpoints>(const std::string& host, const std::string& port)>;
  // Starts a detached thread running the given work; throws std::system_error when the
  // system will not make one. Replaceable so that tests can refuse.
  using StartThread = std::function<void(std::function<void()>)>;
  static void startDetached(std::function<void()> work);
  Resolver(size_t maxThreads, Lookup lookup, StartThread startThread = startDetached,
           Clock::duration shareWindow = kLookupShareWindow);
  // Waits for the threads, so every lookup must be able to end, and every requester must
  // have left (each resolve's frame leaves it as it ends); the process's own resolver is
  // never destroyed.
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Fills `out` with the endpoints, handed back to `loop`, the caller's own, or fails
  // with kTimeout once the deadline passes first. (An out parameter: g++ 12 takes a
  // vector returned through nested coroutine frames for a bad free.)
  Task<base::Status> resolve(Loop& loop, std::string host, std::string port,
                             Clock::time_point deadline, Endpoints& out);

  // The resolver all dials share, over systemLookup.
  static Resolver& system();

  // Lookups queued or running now (however many wait for each); from any thread.
  size_t inFlight();

 private:
  struct Job;
  // One lookup of a host and port, and the requesters that wait for it.
  struct Flight;
  using Flights = std::list<std::shared_ptr<Flight>>;
  // The lookups of each host and port under way, oldest first; only the newest takes
  // requesters. A name is listed only while it has one.
  using Names = std::map<std::pair<std::string, std::string>, Flights>;
  [[nodiscard]] base::Status submit(const std::shared_ptr<Job>& job);
  void abandon(Job& job);
  void unlist(Flight& flight);
  void finish(Flight& flight, base::Result<Endpoints> result);
  void work();
  base::Result<Endpoints> lookupCaught(const std::string& host, const std::string& port) noexcept;

  const size_t maxThreads_;
  const Lookup lookup_;
  const StartThread startThread_;
  const Clock::duration shareWindow_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable gone_;
  // The lookups waiting for a thread, in order.
  Flights queue_;
  Names names_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace qg::net
