// The worker threads: one event loop each, run by one thread, each accepting for itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "net/runtime/deadlines.h"
#include "net/server/accepting.h"
#include "net/server/gate.h"
#include "net/server/listen.h"

namespace qg::net {

// What one worker holds open for itself: its listener, its loop's epoll set and wake-up
// eventfd, and a spare descriptor.
inline constexpr uint64_t kWorkerDescriptors = 4;

// One worker per core, as long as the workers' own descriptors, with `reserved` others
// the service holds for itself (the metrics listener's), stay within an eighth of the
// descriptor limit, so at least seven eighths are left for connections; never fewer
// than one worker.
unsigned workerBudget(unsigned cores, uint64_t descriptorLimit, uint64_t reserved = 0);

// Every worker accepts from a listener of its own on the one address (port reuse: the
// kernel spreads the connections, and no lock is shared on accepting); on a socket the
// service manager passed, every worker waits on that one, registered exclusively in its
// own loop's set, so the kernel wakes one idle worker per connection. Either way a
// connection lives wholly on the thread that took it, so nothing it touches needs a lock.
// A worker's loop is run by its own thread alone and takes no lock: work from another
// thread reaches it only through its post. Worker threads hold the
// broken-pipe signal blocked: a splice into a socket whose peer has gone must fail as an
// error, not end us.
class Workers {
 public:
  // Called on the accepting worker's thread, for each connection.
  using Serve = std::function<void(Loop&, const Accepted&)>;

  // `count` workers on the listener (made non-blocking), and on as many more like it as
  // there are workers beyond the first unless it was passed; fails when any one of them
  // cannot be made, or when what they hold leaves no descriptor to serve a connection
  // with. They accept nothing until told to.
  static base::Result<std::unique_ptr<Workers>> start(unsigned count, Listener listener,
                                                      Serve serve);
  // A listener of the caller's own.
  static base::Result<std::unique_ptr<Workers>> start(unsigned count, int listenFd, Serve serve) {
    return start(count, Listener{listenFd, false}, std::move(serve));
  }
  ~Workers();

  void startAccepting();
  // From one thread that is no worker's (the main thread): every worker leaves its
  // listener; from one of our own it first takes every connection that waits in its
  // queue (until `until`, as descriptors come free, unless none has for a second), then
  // closes it; one the service manager passed is left open for it, its queue for the
  // next process. Connections already taken are served on. Returns at once:
  // acceptingStopped() tells when all that is done.
  void beginStopAccepting(Clock::time_point until);
  bool acceptingStopped() const;
  // Both, waiting.
  void stopAccepting(Clock::time_point until = Clock::time_point::max());

  // Worker i's accepting, read from any thread.
  AcceptState acceptState(size_t i) const;

  // Connections accepted and not yet ended, across all workers: the coroutines spawned
  // on their loops, each a connection's, as nothing else is spawned there.
  size_t connections() const;

  size_t size() const { return workers_.size(); }
  // Worker i's loop, for its counters and connections, read from another thread.
  const Loop& loop(size_t i) const;

  // Whether the workers take connections, as a health check asks from any thread.
  enum class Readiness {
    Serving,   // every worker accepts
    Starting,  // not told to accept yet
    Paused,    // accepting paused on a failure all would repeat (descriptors, memory)
    Draining,  // stopped accepting for good: the connections in flight finish
  };
  Readiness readiness() const;

  struct Worker;

 private:
  Workers() = default;
  Listener listener_;
  AcceptGate gate_;  // declared before the workers, so it outlives them
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace qg::net
