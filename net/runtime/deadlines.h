// A worker's deadline queue: a heap of its connections' deadlines, whose earliest bounds
// the loop's wait.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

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

// A connection's two deadlines, as its loop's queue keeps them.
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
// and cost a few comparisons; the loop asks for the earliest before each wait.
class DeadlineQueue {
 public:
  // A deadline of e was set: a passed one wakes e now, the next one ahead is queued.
  void changed(Deadlined& e);
  void remove(Deadlined& e);
  // Deals with every deadline passed by `now`.
  void expire(Clock::time_point now);
  // The earliest deadline queued; max() when none is.
  Clock::time_point next() const {
    return heap_.empty() ? Clock::time_point::max() : heap_.front()->due_;
  }
  size_t size() const { return heap_.size(); }

 private:
  void place(Deadlined* e);
  void put(size_t at, Deadlined* e);
  size_t siftUp(size_t at);
  size_t siftDown(size_t at);

  std::vector<Deadlined*> heap_;  // a binary min-heap by due_
};

}  // namespace qg::net
