// The worker threads: one io_context each, run by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "base/error.h"
#include "net/listen.h"
#include "net/relay.h"

namespace qg::net {

// What one worker holds open for itself: its reactor (an epoll set, an eventfd and a
// timerfd) and, at most, a full cache of splice pipes.
inline constexpr uint64_t kWorkerDescriptors = 3 + 2 * kPooledPipes;

// One worker per core, as long as the workers' own descriptors stay within an eighth of
// the descriptor limit, so at least seven eighths are left for connections; never fewer
// than one worker.
unsigned workerBudget(unsigned cores, uint64_t descriptorLimit);

// A connection is handed to one worker and lives there until it closes, so nothing a
// connection touches needs a lock. Worker threads hold the broken-pipe signal blocked:
// a splice into a socket whose peer has gone must fail as an error, not end us.
class Workers {
 public:
  // Up to `count` workers, fewer if the system refuses more; fails only when not even
  // one can be made.
  static base::Result<std::unique_ptr<Workers>> start(unsigned count);
  ~Workers();

  size_t size() const { return contexts_.size(); }

  // Round robin.
  asio::io_context& next() {
    asio::io_context& ctx = *contexts_[next_];
    next_ = (next_ + 1) % contexts_.size();
    return ctx;
  }

 private:
  Workers() = default;
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  size_t next_ = 0;
};

// Gives an accepted connection to a worker: `serve` gets it on the worker's own
// thread. Everything the connection allocates, from its state to its coroutine's
// frame, is then made and freed by the one thread, so the accepting thread never
// contends with a worker for an allocator or the reactor, and hands over only the
// descriptor.
template <class Serve>
void handOver(asio::io_context& ctx, const Accepted& a, Serve serve) {
  asio::post(ctx, [&ctx, a, serve = std::move(serve)]() mutable { serve(adopt(a, ctx)); });
}

}  // namespace qg::net
