#include "net/loop.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <sys/eventfd.h>
#include <unistd.h>

namespace qg::net {
namespace {

// The loop whose turn last ran on this thread: a worker's, for the life of its thread.
thread_local Loop* tCurrent = nullptr;

}  // namespace

Pending::~Pending() {
  // Held only by a coroutine suspended on it, which owns this: not while it is destroyed,
  // unless the context's end is destroying that coroutine, and then the loop has dropped
  // the handler first.
  unlink();
}

void Pending::link(Loop& loop) {
  loop_ = &loop;
  prev_ = nullptr;
  next_ = loop.held_;
  if (next_) next_->prev_ = this;
  loop.held_ = this;
}

void Pending::unlink() {
  if (!loop_) return;
  if (prev_)
    prev_->next_ = next_;
  else if (loop_->held_ == this)
    loop_->held_ = next_;
  if (next_) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
  if (due_) {
    for (auto* list : {&loop_->due_, &loop_->resuming_})
      std::replace(list->begin(), list->end(), this, static_cast<Pending*>(nullptr));
    due_ = false;
  }
  loop_ = nullptr;
}

asio::execution_context::id Loop::id;

Loop::Loop(asio::execution_context& ctx)
    : asio::execution_context::service(ctx), ctx_(static_cast<asio::io_context&>(ctx)) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) throw std::system_error(errno, std::generic_category());
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) {
    int err = errno;
    ::close(epoll_);
    throw std::system_error(err, std::generic_category());
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
    int err = errno;
    ::close(epoll_);
    ::close(wake_);
    throw std::system_error(err, std::generic_category());
  }
}

Loop::~Loop() {
  if (tCurrent == this) tCurrent = nullptr;
  ::close(epoll_);
  ::close(wake_);
}

Loop& Loop::of(asio::io_context& ctx) {
  if (tCurrent && &tCurrent->ctx_ == &ctx) return *tCurrent;
  return asio::use_service<Loop>(ctx);
}

// The context is ending: the coroutines still suspended here go with their handlers.
void Loop::shutdown() {
  while (held_) {
    Pending* p = held_;
    p->drop_(*p);  // unlinks p first; may destroy coroutine frames, and Pendings in them
  }
  due_.clear();
  std::lock_guard lock(mailMu_);
  mail_.clear();
}

base::Status Loop::join(int fd, Watch& watch, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &watch;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0)
    return base::fail(std::strerror(errno), errno);
  return {};
}

base::Status Loop::change(int fd, Watch& watch, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &watch;
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) != 0)
    return base::fail(std::strerror(errno), errno);
  return {};
}

void Loop::leave(int fd) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

void Loop::release(Pending& p) {
  if (!p.held() || p.due_) return;
  p.due_ = true;
  due_.push_back(&p);
}

void Loop::handBack(std::function<void()> fn) {
  {
    std::lock_guard lock(mailMu_);
    mail_.push_back(std::move(fn));
  }
  ring();
}

void Loop::wake() {
  poked_.store(true, std::memory_order_release);
  ring();
}

void Loop::ring() {
  uint64_t one = 1;
  ssize_t n = ::write(wake_, &one, sizeof one);
  (void)n;  // a full counter is awake already
}

int Loop::wait(int maxWaitMs) {
  tCurrent = this;
  int timeout = maxWaitMs;
  Clock::time_point next = deadlines_.next();
  if (next != Clock::time_point::max()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    int ms = int(std::clamp<int64_t>(left, 0, INT32_MAX));
    if (timeout < 0 || ms < timeout) timeout = ms;
  }
  int n = ::epoll_wait(epoll_, events_, kEvents, timeout);
  return n < 0 ? 0 : n;  // EINTR: a turn with nothing new
}

void Loop::dispatch(int n) {
  woken_ = false;
  bool mail = false;
  for (int i = 0; i < n; ++i) {
    if (events_[i].data.ptr) {
      static_cast<Watch*>(events_[i].data.ptr)->ready(events_[i].events);
      continue;
    }
    uint64_t count;
    ssize_t got = ::read(wake_, &count, sizeof count);
    (void)got;
    mail = true;
    // A hand-back alone is no wake-up: the gate's leader, say, keeps its pause.
    woken_ = poked_.exchange(false, std::memory_order_acquire);
  }
  if (mail) {
    std::vector<std::function<void()>> handed;
    {
      std::lock_guard lock(mailMu_);
      handed.swap(mail_);
    }
    for (auto& fn : handed) fn();
  }
  if (deadlines_.size() > 0) deadlines_.expire(Clock::now());
}

void Loop::resumeDue() {
  // What a resumed coroutine releases in turn (a notification) resumes in this turn too.
  while (!due_.empty()) {
    resuming_.swap(due_);
    for (size_t i = 0; i < resuming_.size(); ++i) {
      Pending* p = resuming_[i];
      if (!p) continue;  // gone meanwhile
      resuming_[i] = nullptr;
      p->due_ = false;
      p->resume_(*p);
    }
    resuming_.clear();
  }
}

void runLoop(asio::io_context& ctx) {
  Loop& loop = Loop::of(ctx);
  for (;;) {
    if (ctx.stopped()) ctx.restart();
    ctx.poll();
    if (ctx.stopped() && loop.deadlines().size() == 0) return;
    loop.turn(ctx, -1);
  }
}

Alarm::~Alarm() {
  loop_.deadlines().remove(*this);
}

asio::awaitable<bool> Alarm::wait(Clock::time_point at) {
  if (notified_) co_return true;
  if (Clock::now() >= at) co_return false;
  readDeadline = at;
  loop_.deadlines().changed(*this);
  co_await pending_.suspend(loop_);
  readDeadline = Clock::time_point::max();
  loop_.deadlines().changed(*this);
  co_return notified_;
}

void Alarm::notify() {
  notified_ = true;
  loop_.release(pending_);
}

asio::awaitable<void> sleepUntil(Loop& loop, Clock::time_point at) {
  Alarm alarm(loop);
  co_await alarm.wait(at);
}

}  // namespace qg::net
