// Host-name lookups off the worker threads, bounded by the caller's deadline.
#pragma once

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

// A few threads that run blocking lookups for coroutines. getaddrinfo rather than an
// asynchronous DNS library: it keeps every source the system names (hosts file, NSS)
// and adds no dependency. It can neither be interrupted nor waited on in an event
// loop, so each lookup takes a thread and the coroutine races it against its
// deadline. Requesters of a host and port whose lookup is queued or running wait for
// that lookup instead of queueing one of their own, and each gets its result; nothing
// is kept once it ends, so the next requester starts a lookup anew. Clients that
// give up on a silent resolver thus pile up no lookups behind those of the ones who
// stay. A lookup whose requesters have all gone finishes on its own and its result is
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
  Resolver(size_t maxThreads, Lookup lookup, StartThread startThread = startDetached);
  // Waits for the threads, so every lookup must be able to end; the process's own
  // resolver is never destroyed.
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

  // Lookups queued or running now (one per host and port, however many wait for it);
  // from any thread.
  size_t inFlight();

 private:
  struct Job;
  // One lookup of a host and port, and the requesters that wait for it.
  struct Flight;
  using Queue = std::list<std::shared_ptr<Flight>>;
  using Flights = std::map<std::pair<std::string, std::string>, std::shared_ptr<Flight>>;
  [[nodiscard]] base::Status submit(const std::shared_ptr<Job>& job);
  void abandon(Job& job);
  void work();
  base::Result<Endpoints> lookupCaught(const std::string& host, const std::string& port) noexcept;

  const size_t maxThreads_;
  const Lookup lookup_;
  const StartThread startThread_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable gone_;
  Queue queue_;
  // Every lookup queued or running, by host and port.
  Flights flights_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace qg::net
