// The worker threads: one io_context each, run by one thread.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace qg::net {

// A connection is handed to one worker and lives there until it closes, so nothing a
// connection touches needs a lock. Worker threads hold the broken-pipe signal blocked:
// a splice into a socket whose peer has gone must fail as an error, not end us.
class Workers {
 public:
  explicit Workers(unsigned count);
  ~Workers();

  // Round robin.
  asio::io_context& next() {
    asio::io_context& ctx = *contexts_[next_];
    next_ = (next_ + 1) % contexts_.size();
    return ctx;
  }

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  size_t next_ = 0;
};

}  // namespace qg::net

#include "base/error.h"
#include "net/conn.h"

namespace qg::net {

// Accepts one connection from the listening descriptor, blocking, and gives it to the
// next worker: the connection's socket belongs to that worker's io_context.
[[nodiscard]] base::Result<Conn> acceptTo(int listenFd, asio::io_context& ctx);

}  // namespace qg::net
