// A worker's event loop: one epoll set of our own, one wait per turn, bounded by the
// earliest deadline. Asio's io_context only runs the coroutines; it never waits on
// anything, as no Asio socket or timer is ever made.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/error.h"
#include "net/deadlines.h"

namespace qg::net {

class Loop;

// The owner of a descriptor in the loop's set, told its readiness events. Called in the
// loop's turn, before any coroutine resumes: it only releases what waits.
class Watch {
 public:
  virtual void ready(uint32_t events) = 0;

 protected:
  ~Watch() = default;
};

// One suspended coroutine's way back: its completion handler, held until the loop
// resumes it. A coroutine waits on one thing at a time, so a Pending is never held twice.
class Pending {
 public:
  Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending();

  bool held() const { return resume_ != nullptr; }

  // Suspends the calling coroutine until loop.release(*this) and the turn's end.
  auto suspend(Loop& loop) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, &loop](auto handler) { hold(loop, std::move(handler)); }, asio::use_awaitable);
  }

 private:
  friend class Loop;
  template <class H>
  void hold(Loop& loop, H&& handler);
  void link(Loop& loop);
  void unlink();

  // The handler lives here without an allocation when it fits, as Asio's own does.
  static constexpr size_t kInline = 48;
  alignas(std::max_align_t) unsigned char store_[kInline];
  void (*resume_)(Pending&) = nullptr;  // runs the handler, this emptied first
  void (*drop_)(Pending&) = nullptr;    // destroys it unrun
  Loop* loop_ = nullptr;
  Pending* prev_ = nullptr;
  Pending* next_ = nullptr;
  bool due_ = false;  // released; resumed before the turn ends
};

class Loop : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  // Makes the epoll set and the wake-up eventfd; throws std::system_error when the
  // system refuses either.
  explicit Loop(asio::execution_context& ctx);
  ~Loop() override;

  // The context's loop: the one whose turn runs on this thread when it is ctx's (no
  // lock), else through the context's services.
  static Loop& of(asio::io_context& ctx);

  // A connected socket: both ways, edge-triggered, with the peer's half-close. It joins
  // once and leaves by its close.
  static constexpr uint32_t kSocketEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  // Its two ways, for a socket that joins for the way it first waits on.
  static constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
  static constexpr uint32_t kWriteEvents = EPOLLOUT | EPOLLET;

  [[nodiscard]] base::Status join(int fd, Watch& watch, uint32_t events = kSocketEvents);
  // What a joined descriptor is watched for; like joining, it reports what is ready now.
  [[nodiscard]] base::Status change(int fd, Watch& watch, uint32_t events);
  void leave(int fd);

  DeadlineQueue& deadlines() { return deadlines_; }

  // Resumes p's coroutine before this turn ends; nothing when p holds none or already is due.
  void release(Pending& p);

  // From any thread: fn runs on the loop's thread in its next turn, which this wakes.
  // Throws std::bad_alloc when even that cannot be queued.
  void handBack(std::function<void()> fn);
  // From any thread: ends the loop's wait, and makes woken() true in the turn it ends.
  void wake();
  // In a turn: whether wake() (not a hand-back) was called since the last turn.
  bool woken() const { return woken_; }

  // One turn: runs what the context has ready, waits once on the set (no longer than
  // maxWaitMs, -1 for no bound but the earliest deadline), then, inside the context,
  // hands the events to their watches, runs what was handed back, expires the passed
  // deadlines, resumes every released coroutine, calls `then`, and runs what all that
  // made ready.
  template <class Then>
  void turn(asio::io_context& ctx, int maxWaitMs, Then&& then);
  void turn(asio::io_context& ctx, int maxWaitMs) {
    turn(ctx, maxWaitMs, [] {});
  }

  asio::io_context& context() { return ctx_; }

 private:
  friend class Pending;
  void shutdown() override;
  int wait(int maxWaitMs);
  void dispatch(int n);
  void resumeDue();
  void ring();  // ends the loop's wait

  asio::io_context& ctx_;
  int epoll_ = -1;
  int wake_ = -1;
  DeadlineQueue deadlines_;
  Pending* held_ = nullptr;  // every Pending holding a handler, for the context's end
  std::vector<Pending*> due_;
  std::vector<Pending*> resuming_;
  static constexpr int kEvents = 128;
  epoll_event events_[kEvents];
  bool woken_ = false;
  std::atomic<bool> poked_{false};  // set by wake(), taken by the next turn
  std::mutex mailMu_;
  std::vector<std::function<void()>> mail_;
};

// Runs ctx and its loop on this thread until no handler, coroutine or deadline is left:
// for tests and tools, which run one context to its end.
void runLoop(asio::io_context& ctx);

// A coroutine's wait for a point in time or a notification from its own loop's thread,
// whichever comes first.
class Alarm final : public Deadlined {
 public:
  explicit Alarm(Loop& loop) : loop_(loop) {}
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // True when notified (before or during the wait), false when `at` came first.
  asio::awaitable<bool> wait(Clock::time_point at);
  void notify();

 private:
  void deadlinePassed() override { loop_.release(pending_); }
  Loop& loop_;
  Pending pending_;
  bool notified_ = false;
};

// Suspends the calling coroutine until `at`.
asio::awaitable<void> sleepUntil(Loop& loop, Clock::time_point at);

template <class H>
void Pending::hold(Loop& loop, H&& handler) {
  using T = std::decay_t<H>;
  if constexpr (sizeof(T) <= kInline && alignof(T) <= alignof(std::max_align_t)) {
    new (store_) T(std::forward<H>(handler));
    resume_ = [](Pending& p) {
      T* h = std::launder(reinterpret_cast<T*>(p.store_));
      T local(std::move(*h));
      h->~T();
      p.resume_ = p.drop_ = nullptr;
      p.unlink();
      std::move(local)();
    };
    // The handler goes last: destroying it may end the frame that holds p.
    drop_ = [](Pending& p) {
      T* h = std::launder(reinterpret_cast<T*>(p.store_));
      T local(std::move(*h));
      h->~T();
      p.resume_ = p.drop_ = nullptr;
      p.unlink();
    };
  } else {
    T* h = new T(std::forward<H>(handler));
    std::memcpy(store_, &h, sizeof h);
    resume_ = [](Pending& p) {
      T* h;
      std::memcpy(&h, p.store_, sizeof h);
      std::unique_ptr<T> owned(h);
      T local(std::move(*h));
      owned.reset();
      p.resume_ = p.drop_ = nullptr;
      p.unlink();
      std::move(local)();
    };
    drop_ = [](Pending& p) {
      T* h;
      std::memcpy(&h, p.store_, sizeof h);
      std::unique_ptr<T> owned(h);  // destroyed last, as above
      p.resume_ = p.drop_ = nullptr;
      p.unlink();
    };
  }
  link(loop);
}

template <class Then>
void Loop::turn(asio::io_context& ctx, int maxWaitMs, Then&& then) {
  if (ctx.stopped()) ctx.restart();
  ctx.poll();
  int n = wait(maxWaitMs);
  // Inside the context, so that what resumes runs as any handler of it does.
  asio::post(ctx, [this, n, &then] {
    dispatch(n);
    resumeDue();
    then();
    resumeDue();
  });
  ctx.poll();
}

}  // namespace qg::net
