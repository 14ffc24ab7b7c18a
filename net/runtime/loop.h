// A worker's event loop: one epoll set of our own, one wait per turn, bounded by the
// earliest deadline, and the coroutines of its connections, resumed in its turns.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/error.h"
#include "metrics/counters.h"
#include "net/runtime/deadlines.h"
#include "net/runtime/task.h"

namespace qg::net {

class Loop;

// What the loop's owner keeps of the process's descriptors, for the sockets on this
// loop: told when one of them gives its descriptor back, and asked to give up a
// descriptor it holds in reserve when a socket cannot be made for want of one.
class Descriptors {
 public:
  virtual void freed() noexcept = 0;
  // True when one was held, and is now free.
  virtual bool releaseReserve() noexcept = 0;

 protected:
  ~Descriptors() = default;
};

// The owner of a descriptor in the loop's set, told its readiness events. Called in the
// loop's turn, before any coroutine resumes: it only schedules what waits.
class Watch {
 public:
  virtual void ready(uint32_t events) = 0;

 protected:
  ~Watch() = default;
};

// One suspended coroutine's way back, held until the loop resumes it. A coroutine waits
// on one thing at a time, so a Pending is never held twice. Scheduled, it is linked into
// its loop's due list through itself: scheduling never allocates, and leaving the list
// (by a Pending destroyed while due) costs two stores.
class Pending {
 public:
  Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending();

  bool held() const { return static_cast<bool>(waiting_); }

  // Suspends the calling coroutine until loop.schedule(*this) and the turn's end.
  auto suspend() {
    struct Awaiter {
      Pending& p;
      bool await_ready() noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) noexcept {
        QG_ASSERT(!p.held(), "a Pending is held by one coroutine at a time");
        p.waiting_ = h;
      }
      void await_resume() noexcept {}
    };
    return Awaiter{*this};
  }

 private:
  friend class Loop;
  bool due() const { return next_ != nullptr; }
  void unlink() noexcept {
    prev_->next_ = next_;
    next_->prev_ = prev_;
    prev_ = next_ = nullptr;
  }
  std::coroutine_handle<> waiting_;
  // Its neighbours in a loop's due list while scheduled, null otherwise.
  Pending* prev_ = nullptr;
  Pending* next_ = nullptr;
};

class Loop {
 public:
  // Makes the epoll set and the wake-up eventfd; throws std::system_error when the
  // system refuses either.
  Loop();
  // Destroys the coroutines still suspended here, then closes the set.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // A connected socket's two ways, edge-triggered, reading with the peer's half-close.
  // It is added for the way it first waits on, modified to watch the other if it ever
  // waits on that, and removed by its close.
  static constexpr uint32_t kReadEvents = EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLET;
  static constexpr uint32_t kWriteEvents = EPOLLOUT | EPOLLET;

  // The epoll set's add, modify and remove. Adding, or modifying, reports what is ready
  // already, so nothing that came before is missed.
  [[nodiscard]] base::Status add(int fd, Watch& watch, uint32_t events);
  [[nodiscard]] base::Status modify(int fd, Watch& watch, uint32_t events);
  void remove(int fd);

  // Set by the loop's owner (a worker) before any socket is made on it; tests and tools
  // leave it unset.
  void setDescriptors(Descriptors* d) { descriptors_ = d; }
  // A socket of this loop has closed its descriptor.
  void descriptorFreed() noexcept {
    if (descriptors_) descriptors_->freed();
  }
  // A socket could not be made for want of descriptors: true when the owner's reserve was
  // given up, so that one more try may succeed.
  bool releaseReserveDescriptor() noexcept {
    return descriptors_ && descriptors_->releaseReserve();
  }

  DeadlineQueue& deadlines() { return deadlines_; }

  // What the connections of this loop have done: written on its thread alone, read from
  // any (the metrics thread's scrape).
  metrics::Counters& counters() { return counters_; }
  const metrics::Counters& counters() const { return counters_; }

  // Starts a connection's top coroutine on this thread, now; it runs until its first
  // wait, and from then on in this loop's turns. Nobody awaits it: what escapes it is
  // dropped, and its frame goes at its end, or with the loop.
  void spawn(Task<void> task);
  // Whether a spawned coroutine has not ended yet.
  bool busy() const { return !spawned_.empty(); }
  // How many spawned coroutines have not ended yet; read from any thread.
  size_t spawnedCount() const { return spawned_.count(); }

  // Resumes p's coroutine before this turn ends; nothing when p holds none or already is
  // due. Never allocates, so it never fails.
  void schedule(Pending& p) noexcept;

  // Whether the loop is handing out its wait's events, posts and passed deadlines, in
  // which only scheduling may happen.
  bool dispatching() const { return dispatching_; }

  // From any thread: fn runs on the loop's thread in its next turn, which this wakes.
  // Throws std::bad_alloc when even that cannot be queued.
  void post(std::function<void()> fn);
  // From any thread: ends the loop's wait, and makes woken() true in the turn it ends.
  void wake();
  // In a turn: whether wake() (not a post) was called since the last turn.
  bool woken() const { return woken_; }

  // One turn: waits once on the set (no longer than maxWaitMs, -1 for no bound but the
  // earliest deadline), then hands the events to their watches, runs what was posted,
  // expires the passed deadlines, resumes every scheduled coroutine, calls `then`, and
  // resumes what that scheduled.
  template <class Then>
  void turn(int maxWaitMs, Then&& then) {
    resumeDue();  // scheduled outside a turn: resumed before the wait
    dispatch(wait(maxWaitMs));
    resumeDue();
    then();
    resumeDue();
  }
  void turn(int maxWaitMs) {
    turn(maxWaitMs, [] {});
  }

 private:
  friend class Pending;
  int wait(int maxWaitMs);
  void dispatch(int n);
  void resumeDue();
  void interruptWait();  // ends the loop's wait

  int epoll_ = -1;
  int wake_ = -1;
  DeadlineQueue deadlines_;
  // The due list's head, a ring through the scheduled Pendings in the order scheduled;
  // it holds no coroutine.
  Pending due_;
  static constexpr int kEvents = 128;
  epoll_event events_[kEvents];
  bool woken_ = false;
  bool dispatching_ = false;
  std::atomic<bool> wakeRequested_{false};  // set by wake(), taken by the next turn
  Descriptors* descriptors_ = nullptr;
  std::mutex mailMu_;
  std::vector<std::function<void()>> mail_;
  metrics::Counters counters_;
  // Last: destroyed first, while what their frames' destructors touch is still here.
  Spawned spawned_;
};

// Starts fn's coroutine on the loop, fn kept alive (its captures, say) in a frame of its
// own until the coroutine ends: for tests and tools.
template <class Fn>
void spawn(Loop& loop, Fn fn) {
  loop.spawn([](Fn f) -> Task<void> { co_await f(); }(std::move(fn)));
}

// Runs the loop's turns on this thread until no spawned coroutine and no deadline is
// left: for tests and tools, which run one loop to its end.
void runLoop(Loop& loop);

}  // namespace qg::net
