// A coroutine's wait for a time or a notification, on its own loop.
#pragma once

#include "net/runtime/deadlines.h"
#include "net/runtime/loop.h"
#include "net/runtime/task.h"

namespace qg::net {

// The wait for a point in time or a notification from its own loop's thread,
// whichever comes first.
class Alarm final : public Deadlined {
 public:
  explicit Alarm(Loop& loop) : loop_(loop) {}
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // True when notified (before or during the wait), false when `at` came first.
  Task<bool> wait(Clock::time_point at);
  void notify();

 private:
  std::span<const Clock::time_point> deadlines() const override { return {&at_, 1}; }
  void deadlinePassed() override {
    passed_ = true;
    loop_.schedule(pending_);
  }
  Loop& loop_;
  Pending pending_;
  Clock::time_point at_ = Clock::time_point::max();  // the wait's end; max() while none waits
  bool notified_ = false;
  bool passed_ = false;  // told by the queue, which may tell before the wait has begun
};

// Suspends the calling coroutine until `at`.
Task<void> sleepUntil(Loop& loop, Clock::time_point at);

}  // namespace qg::net
