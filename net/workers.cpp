#include "net/workers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>

#include "base/log.h"
#include "net/addr.h"
#include "net/wake.h"

namespace qg::net {

unsigned workerBudget(unsigned cores, uint64_t descriptorLimit) {
  uint64_t affordable = descriptorLimit / 8 / kWorkerDescriptors;
  return unsigned(std::clamp<uint64_t>(affordable, 1, std::max(cores, 1u)));
}

namespace {

using namespace std::chrono_literals;
using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

// A worker's wake-up descriptor, found from its context.
class WakeService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit WakeService(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override {}
  int fd = -1;
};
asio::execution_context::id WakeService::id;

void poke(int eventFd) {
  uint64_t one = 1;
  ssize_t n = ::write(eventFd, &one, sizeof one);
  (void)n;  // a full counter is awake already
}

// Removing a descriptor it does not hold fails with ENOENT on an epoll set, and with
// EINVAL on anything else.
bool isEpollSet(int fd, int absent) {
  return ::epoll_ctl(fd, EPOLL_CTL_DEL, absent, nullptr) != 0 && errno == ENOENT;
}

int lowestFreeDescriptor() {
  int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) ::close(fd);
  return fd;
}

}  // namespace

struct Workers::Worker {
  std::unique_ptr<asio::io_context> ctx;
  std::optional<Guard> guard;
  int own = -1;   // our epoll set: the listener, the context's reactor, wake
  int wake = -1;  // eventfd
  int listenFd = -1;
  bool listening = false;
  bool parked = false;  // in the gate's list; under its lock
  std::atomic<bool> accepting{false};
  std::atomic<bool> stopAccepting{false};
  std::atomic<bool> released{false};  // will never touch the listener again
  std::atomic<size_t>* inFlight = nullptr;
  std::atomic<bool> stop{false};
  std::thread thread;

  ~Worker() {
    if (own >= 0) ::close(own);
    if (wake >= 0) ::close(wake);
  }
  void listen(bool on);
  enum class Took { Served, Nothing, Exhausted, Failed };
  Took acceptOneAndServe(const Serve& serve);
  void run(const Serve& serve);
};

namespace {

// Out of descriptors, every worker's accept would fail alike. One worker, the leader,
// tries again when a connection closes (or after a pause); the others leave the listener
// until it succeeds. A burst of exhaustion thus logs a few lines a second, not one per
// worker per wake-up.
struct Gate {
  std::mutex mu;
  std::atomic<bool> paused{false};
  std::atomic<int> leaderWake{-1};
  std::vector<Workers::Worker*> parked;
};
Gate gGate;

constexpr auto kRetryPause = 100ms;

// On worker threads only; taken back as soon as a descriptor comes free.
thread_local int tSpare = -1;

void holdSpareDescriptor() {
  if (tSpare < 0) tSpare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

bool releaseSpareDescriptor() {
  if (tSpare < 0) return false;
  ::close(tSpare);
  tSpare = -1;
  return true;
}

void descriptorFreed() {
  if (tSpare < 0) holdSpareDescriptor();
  if (!gGate.paused.load(std::memory_order_relaxed)) return;
  int fd = gGate.leaderWake.load();
  if (fd >= 0) poke(fd);
}

void wakeWorker(asio::io_context& ctx) {
  if (asio::has_service<WakeService>(ctx)) {
    int fd = asio::use_service<WakeService>(ctx).fd;
    if (fd >= 0) poke(fd);
  }
}

void Workers::Worker::listen(bool on) {
  if (on == listening) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.fd = listenFd;
  ::epoll_ctl(own, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listenFd, &ev);
  listening = on;
}

namespace {

// Out of memory, the line itself may not be made: then it is dropped, and the worker
// goes on.
void logConnectionError(const Accepted& a, const char* what) noexcept {
  try {
    base::logLine("connection error remote=" +
                  addressText(reinterpret_cast<const sockaddr*>(&a.peer), a.len) + " err=" + what);
  } catch (...) {
  }
}

}  // namespace

Workers::Worker::Took Workers::Worker::acceptOneAndServe(const Serve& serve) {
  auto a = acceptOne(listenFd);
  if (a) {
    // What fails before the connection's own coroutine runs (an allocation, say) is
    // logged here, as the coroutine would; the descriptor is closed by then.
    try {
      serve(*ctx, *a, InFlight(*inFlight));
    } catch (const std::exception& e) {
      logConnectionError(*a, e.what());
    } catch (...) {
      logConnectionError(*a, "unknown exception");
    }
    return Took::Served;
  }
  int err = a.error().code;
  if (err == EAGAIN || err == EWOULDBLOCK) return Took::Nothing;  // another worker took it
  base::logLine("accept error: " + a.error().msg);
  return acceptShouldPause(err) ? Took::Exhausted : Took::Failed;
}

void Workers::Worker::run(const Serve& serve) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  holdSpareDescriptor();

  bool leading = false;
  Clock::time_point retryAt{};
  // Leave the listener until the leader resumes; with the gate's lock held.
  auto park = [this] {
    listen(false);
    if (!parked) {
      parked = true;
      gGate.parked.push_back(this);
    }
  };
  auto resumeAll = [this] {
    std::lock_guard lock(gGate.mu);
    gGate.paused = false;
    gGate.leaderWake = -1;
    for (Worker* w : gGate.parked) {
      w->parked = false;
      poke(w->wake);
    }
    gGate.parked.clear();
    listen(true);
  };
  // Our accept failed for want of descriptors: lead the retries, or wait for whoever
  // leads them.
  auto exhausted = [&] {
    std::lock_guard lock(gGate.mu);
    if (gGate.paused) {
      park();
      return;
    }
    listen(false);
    gGate.paused = true;
    gGate.leaderWake = wake;
    leading = true;
    retryAt = Clock::now() + kRetryPause;
  };

  while (!stop.load(std::memory_order_relaxed)) {
    ctx->poll();
    if (!released && stopAccepting.load()) {
      // Out of the listener for good; the gate's other workers never wait on us, as
      // none of them accepts again either.
      listen(false);
      leading = false;
      released = true;
      released.notify_all();
    }
    int timeout = -1;
    if (leading) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(retryAt - Clock::now());
      timeout = int(std::max<int64_t>(0, left.count()));
    }
    epoll_event events[3];
    int n = ::epoll_wait(own, events, 3, timeout);
    bool connection = false, woken = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == listenFd) connection = true;
      if (events[i].data.fd == wake) {
        uint64_t count;
        ssize_t got = ::read(wake, &count, sizeof count);
        (void)got;
        woken = true;
      }
    }
    if (released) continue;  // serving what it holds, accepting nothing
    if (leading) {
      if (!woken && Clock::now() < retryAt) continue;
      Took took = acceptOneAndServe(serve);
      if (took == Took::Exhausted) {
        retryAt = Clock::now() + kRetryPause;
        continue;
      }
      leading = false;
      resumeAll();
      continue;
    }
    if (woken && !listening && accepting.load()) {
      // Resumed, or told to start; a pause begun meanwhile parks us again, so that the
      // next resume reaches us too.
      std::lock_guard lock(gGate.mu);
      if (gGate.paused)
        park();
      else
        listen(true);
    }
    if (!connection) continue;
    if (gGate.paused.load(std::memory_order_relaxed)) {
      std::lock_guard lock(gGate.mu);
      if (gGate.paused) {
        park();  // the leader retries for all of us
        continue;
      }
    }
    if (acceptOneAndServe(serve) == Took::Exhausted) exhausted();
  }
}

base::Result<std::unique_ptr<Workers>> Workers::start(unsigned count, int listenFd, Serve serve) {
  int flags = ::fcntl(listenFd, F_GETFL);
  if (flags < 0 || ::fcntl(listenFd, F_SETFL, flags | O_NONBLOCK) != 0)
    return base::fail(std::strerror(errno));

  std::unique_ptr<Workers> ws(new Workers);
  ws->listenFd_ = listenFd;
  std::string failure;
  for (unsigned i = 0; i < std::max(count, 1u); ++i) {
    auto w = std::make_unique<Worker>();
    w->listenFd = listenFd;
    w->inFlight = &ws->inFlight_;
    try {
      // Asio offers no handle on its reactor's epoll set, which our own wait must
      // include: it is made among the lowest free descriptors when the reactor first
      // starts (now, with nothing else opening descriptors), and checked to be one.
      int low = lowestFreeDescriptor();
      w->ctx = std::make_unique<asio::io_context>(1);
      asio::steady_timer warm(*w->ctx);
      // A worker's context runs for the life of the process: its deadline timer may
      // stay aimed when no connection is left.
      keepDeadlineTimerArmed(*w->ctx);
      int reactor = -1;
      for (int fd = low; low >= 0 && fd < low + 3 && reactor < 0; ++fd)
        if (isEpollSet(fd, listenFd)) reactor = fd;
      if (reactor < 0) throw std::runtime_error("cannot find the reactor's epoll set");
      w->own = ::epoll_create1(EPOLL_CLOEXEC);
      w->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (w->own < 0 || w->wake < 0) throw std::system_error(errno, std::generic_category());
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = reactor;
      ::epoll_ctl(w->own, EPOLL_CTL_ADD, reactor, &ev);
      ev.data.fd = w->wake;
      ::epoll_ctl(w->own, EPOLL_CTL_ADD, w->wake, &ev);
      asio::use_service<WakeService>(*w->ctx).fd = w->wake;
      w->guard.emplace(w->ctx->get_executor());
    } catch (const std::exception& e) {
      failure = e.what();
      break;
    }
    ws->workers_.push_back(std::move(w));
  }
  for (size_t i = 0; i < ws->workers_.size(); ++i) {
    try {
      Worker* w = ws->workers_[i].get();
      w->thread = std::thread([w, serve] { w->run(serve); });
    } catch (const std::system_error& e) {
      failure = e.what();
      ws->workers_.resize(i);
      break;
    }
  }
  if (ws->workers_.empty()) return base::fail(failure);
  return ws;
}

void Workers::startAccepting() {
  for (auto& w : workers_) {
    w->accepting = true;
    poke(w->wake);
  }
}

void Workers::stopAccepting() {
  if (std::exchange(acceptingStopped_, true)) return;  // closed once only
  for (auto& w : workers_) {
    w->stopAccepting = true;
    poke(w->wake);
  }
  for (auto& w : workers_) w->released.wait(false);
  if (!passedByManager(listenFd_)) ::close(listenFd_);
}

Workers::~Workers() {
  for (auto& w : workers_) {
    w->stop = true;
    poke(w->wake);
  }
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
}

}  // namespace qg::net
