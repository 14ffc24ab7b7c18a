// The worker threads: one io_context each, run by one thread, each accepting for itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>

#include "base/error.h"
#include "net/listen.h"

namespace qg::net {

// What one worker holds open for itself: its context's reactor (an epoll set, an
// eventfd and a timerfd), its own epoll set and wake-up eventfd, and a spare descriptor.
inline constexpr uint64_t kWorkerDescriptors = 6;

// One worker per core, as long as the workers' own descriptors stay within an eighth of
// the descriptor limit, so at least seven eighths are left for connections; never fewer
// than one worker.
unsigned workerBudget(unsigned cores, uint64_t descriptorLimit);

// Every worker waits on the one listening socket, registered exclusively, so the kernel
// wakes one idle worker per connection and that worker serves it: one wake-up per
// connection, one shared queue, and a connection lives wholly on the thread that took
// it, so nothing it touches needs a lock. Worker threads hold the broken-pipe signal
// blocked: a splice into a socket whose peer has gone must fail as an error, not end us.
class Workers {
 public:
  // A connection's place in connections(), from its accept until this is destroyed. The
  // serving code keeps it for as long as the connection lives (in the completion handler
  // of its coroutine, which goes only when the coroutine has ended or never started).
  class InFlight {
   public:
    explicit InFlight(std::atomic<size_t>& count) : count_(&count) {
      count.fetch_add(1, std::memory_order_relaxed);
    }
    InFlight(InFlight&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    InFlight& operator=(InFlight&&) = delete;
    ~InFlight() {
      if (count_) count_->fetch_sub(1, std::memory_order_release);
    }

   private:
    std::atomic<size_t>* count_;
  };

  // Called on the accepting worker's thread, for each connection.
  using Serve = std::function<void(asio::io_context&, const Accepted&, InFlight)>;

  // Up to `count` workers on the listener (made non-blocking), fewer if the system
  // refuses more; fails only when not even one can be made. They accept nothing until
  // told to.
  static base::Result<std::unique_ptr<Workers>> start(unsigned count, int listenFd, Serve serve);
  ~Workers();

  void startAccepting();
  // From one thread other than the workers' (the main thread): every worker leaves the listener and accepts no more, and the
  // listener is closed unless the service manager passed it (its holder keeps it, and
  // the next process serves what waits there). Returns once no worker touches it; the
  // connections already accepted go on. Once is enough; later calls do nothing.
  void stopAccepting();
  // Connections accepted and not yet ended, across all workers.
  size_t connections() const { return inFlight_.load(std::memory_order_acquire); }

  size_t size() const { return workers_.size(); }

  struct Worker;

 private:
  Workers() = default;
  std::vector<std::unique_ptr<Worker>> workers_;
  int listenFd_ = -1;
  bool acceptingStopped_ = false;
  std::atomic<size_t> inFlight_{0};
};

}  // namespace qg::net
