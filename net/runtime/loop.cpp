#include "net/runtime/loop.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <sys/eventfd.h>
#include <unistd.h>

#include "base/check.h"

namespace qg::net {

Pending::~Pending() {
  // Held only by a coroutine suspended on it, and owned by that coroutine's frame or an
  // ancestor's (a Conn's two), whose awaited children are destroyed before its locals:
  // so destroyed while held only when the loop's end destroys that coroutine. Scheduled
  // and not yet resumed, it leaves the due list.
  if (due()) unlink();
}

Loop::Loop() {
  due_.prev_ = due_.next_ = &due_;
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
  // The coroutines still suspended go first, frames and all: their connections close
  // and leave the deadline queue, which is still here.
  spawned_.destroyAll();
  while (due_.next_ != &due_) due_.next_->unlink();
  {
    std::lock_guard lock(mailMu_);
    mail_.clear();
  }
  ::close(epoll_);
  ::close(wake_);
}

namespace {

base::Status control(int epoll, int op, int fd, Watch& watch, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &watch;
  if (::epoll_ctl(epoll, op, fd, &ev) != 0) return base::fail(std::strerror(errno), errno);
  return {};
}

}  // namespace

base::Status Loop::add(int fd, Watch& watch, uint32_t events) {
  return control(epoll_, EPOLL_CTL_ADD, fd, watch, events);
}

base::Status Loop::modify(int fd, Watch& watch, uint32_t events) {
  return control(epoll_, EPOLL_CTL_MOD, fd, watch, events);
}

void Loop::remove(int fd) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

void Loop::spawn(Task<void> task) {
  QG_ASSERT(!dispatching_, "nothing resumes during dispatch");
  spawned_.start(std::move(task));
}

void Loop::schedule(Pending& p) noexcept {
  if (!p.held() || p.due()) return;
  p.prev_ = due_.prev_;
  p.next_ = &due_;
  due_.prev_->next_ = &p;
  due_.prev_ = &p;
}

void Loop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mailMu_);
    mail_.push_back(std::move(fn));
  }
  interruptWait();
}

void Loop::wake() {
  wakeRequested_.store(true, std::memory_order_release);
  interruptWait();
}

void Loop::interruptWait() {
  uint64_t one = 1;
  ssize_t n = ::write(wake_, &one, sizeof one);
  (void)n;  // a full counter is awake already
}

int Loop::wait(int maxWaitMs) {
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
  // Nothing resumes during dispatch, so no event of this wait outlives what it points at.
  struct Dispatching {
    bool& on;
    explicit Dispatching(bool& b) : on(b) { on = true; }
    ~Dispatching() { on = false; }
  } dispatching(dispatching_);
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
    // A post alone is no wake-up: the gate's leader, say, keeps its pause.
    woken_ = wakeRequested_.exchange(false, std::memory_order_acquire);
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
  QG_ASSERT(!dispatching_, "nothing resumes during dispatch");
  // What a resumed coroutine schedules in turn (a notification) resumes in this turn too.
  while (due_.next_ != &due_) {
    Pending* p = due_.next_;
    p->unlink();
    // Resuming may end the frame that holds p.
    std::exchange(p->waiting_, {}).resume();
  }
}

void runLoop(Loop& loop) {
  while (loop.busy() || loop.deadlines().size() > 0) loop.turn(-1);
}

}  // namespace qg::net
