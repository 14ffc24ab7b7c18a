// The coroutine type every step of a connection is written in: lazy, one frame per call,
// that frame freed as soon as its awaiter has taken the result.
#pragma once

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace qg::net {

template <class T = void>
class Task;

class Spawned;

namespace tasks {

// What every task's promise holds: whom to resume at the end, and what was thrown.
class PromiseBase {
 public:
  std::suspend_always initial_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error_ = std::current_exception(); }

  struct Final {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      return h.promise().finished(h);
    }
    void await_resume() noexcept {}
  };
  Final final_suspend() noexcept { return {}; }

  // Ended before its awaiter had suspended (most steps never wait): control goes back
  // to the awaiter's await_suspend by a plain return, and the awaiter goes on without
  // suspending. Ended after a wait, it hands control straight to the awaiter (a jump,
  // not a call, where the compiler makes it one). Either way a run of awaits that end
  // at once leaves the stack as it was, even where no jump is made (sanitizer builds).
  template <class P>
  std::coroutine_handle<> finished(std::coroutine_handle<P>) noexcept {
    if (start_ == Start::Running) {
      start_ = Start::EndedAtOnce;
      return std::noop_coroutine();
    }
    return continuation_;
  }

  enum class Start : unsigned char { Running, EndedAtOnce, Suspended };
  std::coroutine_handle<> continuation_ = std::noop_coroutine();
  std::exception_ptr error_;
  Start start_ = Start::Suspended;
};

template <class T>
class Promise : public PromiseBase {
 public:
  Task<T> get_return_object() noexcept;
  template <class U = T>
  void return_value(U&& v) {
    value_.emplace(std::forward<U>(v));
  }
  T take() {
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
};

// A task of nothing may also be the top of a connection's coroutines, spawned on a loop
// (see spawn): then nobody awaits it, and its end frees its own frame.
template <>
class Promise<void> : public PromiseBase {
 public:
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (error_) std::rethrow_exception(error_);
  }
  ~Promise();

  template <class P>
  std::coroutine_handle<> finished(std::coroutine_handle<P> h) noexcept {
    if (!owner_) return PromiseBase::finished(h);
    // Spawned: what it threw has nowhere to go (a connection's top logs its own).
    h.destroy();
    return std::noop_coroutine();
  }

 private:
  friend class ::qg::net::Spawned;
  Spawned* owner_ = nullptr;  // set while spawned and running
  Promise* prev_ = nullptr;
  Promise* next_ = nullptr;
};

}  // namespace tasks

// A coroutine that starts when awaited and resumes its awaiter when it ends, handing it
// the value or rethrowing what escaped the body. The frame is destroyed with the Task.
template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = tasks::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) noexcept : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  ~Task() {
    if (h_) h_.destroy();
  }

  struct Awaiter {
    Handle h;
    bool await_ready() noexcept { return false; }
    // Runs the task at once, on this stack: false (no suspension) when it has ended.
    bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
      if (!h || h.done()) std::abort();  // a task is awaited once, and only a task made
      auto& p = h.promise();
      p.continuation_ = awaiting;
      p.start_ = tasks::PromiseBase::Start::Running;
      h.resume();
      if (p.start_ == tasks::PromiseBase::Start::EndedAtOnce) return false;
      p.start_ = tasks::PromiseBase::Start::Suspended;
      return true;
    }
    T await_resume() { return h.promise().take(); }
  };
  Awaiter operator co_await() const& noexcept { return Awaiter{h_}; }
  Awaiter operator co_await() const&& noexcept { return Awaiter{h_}; }

  // Gives up the frame, for spawn.
  Handle release() noexcept { return std::exchange(h_, {}); }

 private:
  Handle h_;
};

template <class T>
Task<T> tasks::Promise<T>::get_return_object() noexcept {
  return Task<T>(Task<T>::Handle::from_promise(*this));
}

inline Task<void> tasks::Promise<void>::get_return_object() noexcept {
  return Task<void>(Task<void>::Handle::from_promise(*this));
}

// The top coroutines started on one loop and not yet ended. Whatever is still here when
// it goes is destroyed, frames and all, from the top down: each destroys what it awaits.
class Spawned {
 public:
  Spawned() = default;
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  ~Spawned() { destroyAll(); }

  // Starts the task now, on this thread; it runs until its first wait.
  void start(Task<void> task) {
    auto h = task.release();
    if (!h) return;
    link(h.promise());
    h.resume();
  }
  void destroyAll() {
    while (head_) {
      auto* p = head_;
      unlink(*p);
      Task<void>::Handle::from_promise(*p).destroy();
    }
  }
  bool empty() const { return head_ == nullptr; }
  // Written by the thread that runs or destroys the loop; read by any, to count what is
  // in flight.
  size_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  friend class tasks::Promise<void>;
  void link(tasks::Promise<void>& p) {
    count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    p.owner_ = this;
    p.next_ = head_;
    if (head_) head_->prev_ = &p;
    head_ = &p;
  }
  void unlink(tasks::Promise<void>& p) {
    if (p.prev_)
      p.prev_->next_ = p.next_;
    else
      head_ = p.next_;
    if (p.next_) p.next_->prev_ = p.prev_;
    p.prev_ = p.next_ = nullptr;
    p.owner_ = nullptr;
    count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  }
  tasks::Promise<void>* head_ = nullptr;
  std::atomic<size_t> count_{0};
};

inline tasks::Promise<void>::~Promise() {
  if (owner_) owner_->unlink(*this);
}

}  // namespace qg::net
