// An operation tried at once, in the frame of the coroutine that awaits it: most end
// there and then (a read that finds its bytes, a write the buffer takes whole), and only
// one that has to wait makes a coroutine frame of its own, for the waits and the tries
// after them.
#pragma once

#include <coroutine>
#include <optional>
#include <utility>

#include "net/runtime/task.h"

namespace qg::net {

// Either the outcome, or the rest of the operation as a task. Made when the operation is
// called, not when awaited: await it at once.
template <class T>
class [[nodiscard]] Attempt {
 public:
  // The outcome is made in place, from what makes a T.
  template <class U>
  static Attempt done(U&& value) {
    return Attempt(std::in_place, std::forward<U>(value));
  }
  static Attempt rest(Task<T> task) { return Attempt(std::move(task)); }

  bool await_ready() const noexcept { return done_.has_value(); }
  // Runs the rest at once, on this stack: false (no suspension) when it has ended.
  bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
    return rest_.operator co_await().await_suspend(awaiting);
  }
  T await_resume() {
    if (done_) return std::move(*done_);
    return rest_.operator co_await().await_resume();
  }

 private:
  template <class U>
  Attempt(std::in_place_t, U&& value) : done_(std::in_place, std::forward<U>(value)) {}
  explicit Attempt(Task<T> task) : rest_(std::move(task)) {}
  std::optional<T> done_;
  Task<T> rest_;
};

}  // namespace qg::net
