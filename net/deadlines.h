// The per-context deadline queue: one timer over a heap of the connections' deadlines.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <asio/basic_waitable_timer.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>

#include "base/error.h"

namespace qg::net {

using Clock = std::chrono::steady_clock;
// Sockets and timers bound to the worker's own io_context executor rather than the
// type-erased one: smaller per connection, and no indirection on every operation.
using Executor = asio::io_context::executor_type;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;

// The message of every operation that fails because its deadline passed.
inline constexpr const char* kTimeout = "i/o timeout";

// A passed deadline, as an error: kTimeout, with ETIMEDOUT for code to decide on.
inline tl::unexpected<base::Error> timedOut() {
  return base::fail(kTimeout, ETIMEDOUT);
}

// now + ns on the monotonic clock, saturating; zero or negative spans give a time
// that has already passed.
Clock::time_point after(int64_t ns);

// A connection's two deadlines, as its context's queue keeps them.
class Deadlined {
 public:
  Clock::time_point readDeadline = Clock::time_point::max();
  Clock::time_point writeDeadline = Clock::time_point::max();

 protected:
  ~Deadlined() = default;

 private:
  friend class DeadlineQueue;
  static constexpr size_t npos = size_t(-1);
  // Called once a deadline has passed: wakes what waits, to see it and fail.
  virtual void deadlinePassed() = 0;
  // The earliest deadline still ahead when one was last set, and the slot in the heap.
  Clock::time_point due_ = Clock::time_point::max();
  size_t slot_ = npos;
};

// Deadlines mostly are "now plus a fixed time", so they come later than the heap's top
// and aim no timer: the timer is aimed again only at a sooner one, or when it fires.
class DeadlineQueue : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit DeadlineQueue(asio::io_context& ctx);

  // A deadline of e was set: a passed one wakes e now, the next one ahead is queued.
  void changed(Deadlined& e);
  void remove(Deadlined& e);
  // Deals with every deadline passed by `now`; the timer's handler, callable by tests.
  void expire(Clock::time_point now);
  // Keeps the timer aimed when no deadline is left: see keepDeadlineTimerArmed.
  void keepArmed() { keepArmed_ = true; }
  size_t size() const { return heap_.size(); }

 private:
  void shutdown() override { stopped_ = true; }
  void place(Deadlined* e);
  void put(size_t at, Deadlined* e);
  size_t siftUp(size_t at);
  size_t siftDown(size_t at);
  void aim();

  Timer timer_;
  std::vector<Deadlined*> heap_;  // a binary min-heap by due_
  bool armed_ = false;            // a wait on the timer is pending, due at armedAt_
  Clock::time_point armedAt_;
  bool keepArmed_ = false;
  bool stopped_ = false;  // the context is shutting down: aim no more waits
};

// A worker's context runs for good: when its last deadline goes, leave the timer as it
// is rather than cancel it, which would cost a system call once per connection.
void keepDeadlineTimerArmed(asio::io_context& ctx);

}  // namespace qg::net
