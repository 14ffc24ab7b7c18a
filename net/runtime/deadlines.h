// A worker's deadline queue: a heap of its connections' and alarms' next deadlines, whose
// earliest bounds the loop's wait.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/check.h"
#include "base/error.h"

namespace qg::net {

using Clock = std::chrono::steady_clock;

// The message of every operation that fails because its deadline passed.
inline constexpr const char* kTimeout = "i/o timeout";

// A passed deadline, as an error: kTimeout, with ETIMEDOUT for code to decide on.
inline tl::unexpected<base::Error> timedOut() {
  return base::fail(kTimeout, ETIMEDOUT);
}

// now + ns on the monotonic clock, saturating; zero or negative spans give a time
// that has already passed.
Clock::time_point after(int64_t ns);

// What holds deadlines (a connection its two, an alarm its one), as its loop's queue
// keeps it: the node of the heap lives here, so queueing it never allocates.
class Deadlined {
 public:
  Deadlined() = default;
  Deadlined(const Deadlined&) = delete;
  Deadlined& operator=(const Deadlined&) = delete;

 protected:
  ~Deadlined() { QG_ASSERT(due_ == Clock::time_point::max(), "an entry leaves its queue first"); }

 private:
  friend class DeadlineQueue;
  // Its deadlines, each max() when unset.
  virtual std::span<const Clock::time_point> deadlines() const = 0;
  // Called once one of them has passed: wakes what waits, to see it and fail.
  virtual void deadlinePassed() = 0;
  // The earliest deadline still ahead when one was last set, max() while not queued.
  Clock::time_point due_ = Clock::time_point::max();
  Deadlined* parent_ = nullptr;
  Deadlined* left_ = nullptr;
  Deadlined* right_ = nullptr;
};

// A binary min-heap by due time, linked through the entries themselves (a complete tree,
// its n-th node found by the bits of n). Deadlines mostly are "now plus a fixed time", so
// they come later than the heap's top and cost a few comparisons; the loop asks for the
// earliest before each wait.
class DeadlineQueue {
 public:
  DeadlineQueue() = default;
  DeadlineQueue(const DeadlineQueue&) = delete;
  DeadlineQueue& operator=(const DeadlineQueue&) = delete;

  // A deadline of e was set: a passed one wakes e now, the next one ahead is queued.
  void changed(Deadlined& e);
  void remove(Deadlined& e) noexcept;
  // Deals with every deadline passed by `now`.
  void expire(Clock::time_point now);
  // The earliest deadline queued; max() when none is.
  Clock::time_point next() const noexcept { return top_ ? top_->due_ : Clock::time_point::max(); }
  size_t size() const noexcept { return size_; }

 private:
  void insert(Deadlined& e, Clock::time_point due) noexcept;
  Deadlined** linkTo(size_t position, Deadlined*& parent) noexcept;
  void raise(Deadlined& child) noexcept;
  void siftUp(Deadlined& e) noexcept;
  void siftDown(Deadlined& e) noexcept;

  Deadlined* top_ = nullptr;
  size_t size_ = 0;
};

}  // namespace qg::net
