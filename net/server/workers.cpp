#include "net/server/workers.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "base/log.h"
#include "net/runtime/loop.h"
#include "net/server/spare.h"
#include "net/sockets/addr.h"
#include "net/sockets/conn.h"

namespace qg::net {

unsigned workerBudget(unsigned cores, uint64_t descriptorLimit) {
  uint64_t affordable = descriptorLimit / 8 / kWorkerDescriptors;
  return unsigned(std::clamp<uint64_t>(affordable, 1, std::max(cores, 1u)));
}

namespace {

using namespace std::chrono_literals;

// How long the leader of a paced accept waits before it tries again, unless a
// connection's close comes first.
constexpr auto kRetryPause = 100ms;

// A drain takes what waits in the queue up to this many in one turn; the listener stays
// ready, so the rest come in the next, after what the connections taken need.
constexpr int kAcceptsPerTurn = 128;

// What a round of accepting ended with.
enum class Accepting {
  Drained,  // none left waiting (or another worker took them)
  Paced,    // a failure every worker would repeat at once: descriptors, memory, the listener
};

// Out of memory, the line itself may not be made: then it is dropped, and the worker
// goes on.
void logAcceptedError(const Accepted& a, const char* what) noexcept {
  std::string remote;
  try {
    remote = addressText(reinterpret_cast<const sockaddr*>(&a.peer), a.len);
  } catch (...) {
    return;
  }
  base::logConnectionError(remote, what);
}

}  // namespace

struct Workers::Worker final : Watch, Descriptors {
  Worker(AcceptGate& gate, int listenFd, bool shared)
      : gate(gate), listenFd(listenFd), shared(shared) {}
  ~Worker() {
    if (ownsListener && listenFd >= 0) ::close(listenFd);
  }

  AcceptGate& gate;
  int listenFd;
  const bool shared;          // one listener for all workers, else one each
  bool ownsListener = false;  // this worker's alone, closed with it
  bool closesOnStop = false;  // the caller's own listener, closed here once accepting stops
  Loop loop;                  // its epoll set and eventfd; driven by this worker's thread alone
  SpareDescriptor spare;
  AcceptGate::Member member;
  std::thread thread;

  // Set from other threads; the loop's wake-up makes the worker look.
  std::atomic<bool> accepting{false};
  std::atomic<bool> stopAccepting{false};
  std::atomic<bool> acceptStopped{false};
  std::atomic<bool> stop{false};

  // The worker's own thread only.
  bool listening = false;      // the listener is in our loop's set
  bool listenerReady = false;  // reported ready in this turn
  bool leading = false;        // we lead the gate's retries
  Clock::time_point retryAt{};
  bool joinRefused = false;      // the last join was refused, and said so
  Clock::time_point rejoinAt{};  // when to try again to watch the listener; {} for never

  uint32_t listenEvents() const;

  void ready(uint32_t) override { listenerReady = true; }
  // A connection's close takes the spare back, and wakes the gate's leader, if accepting
  // is paused: an atomic load otherwise.
  void freed() noexcept override {
    (void)spare.hold();
    gate.descriptorFreed();
  }
  bool releaseReserve() noexcept override { return spare.release(); }
  void setListening(bool on);
  Accepting acceptAll(const Serve& serve, bool untilEmpty = false);
  void serveOne(const Serve& serve, const Accepted& a);
  void afterWait(const Serve& serve);
  void run(const Serve& serve);
};

// Level-triggered, so that a connection left waiting (a burst beyond one turn) is
// reported again; a listener shared by all is exclusive, so that the kernel wakes one
// waiting worker per connection.
uint32_t Workers::Worker::listenEvents() const {
  return EPOLLIN | (shared ? uint32_t(EPOLLEXCLUSIVE) : 0u);
}

void Workers::Worker::setListening(bool on) {
  if (on == listening || listenFd < 0) return;
  if (on) {
    // Joining takes kernel memory and counts against the user's watch limit: refused, the
    // worker would be deaf to its share of the connections. Said once by each worker until
    // a join succeeds, and tried again after the pause, as the leader retries an accept.
    if (auto joined = loop.add(listenFd, *this, listenEvents()); !joined) {
      if (!joinRefused)
        base::logLine("accept error: cannot watch the listener: " + joined.error().msg);
      joinRefused = true;
      rejoinAt = Clock::now() + kRetryPause;
      return;
    }
    joinRefused = false;
    rejoinAt = {};
  } else {
    loop.remove(listenFd);
  }
  listening = on;
}

void Workers::Worker::serveOne(const Serve& serve, const Accepted& a) {
  // What fails before the connection's own coroutine runs (an allocation, say) is
  // logged here, as the coroutine would; the descriptor is closed by then.
  try {
    serve(loop, a);
  } catch (const std::exception& e) {
    logAcceptedError(a, e.what());
  } catch (...) {
    logAcceptedError(a, "unknown exception");
  }
}

Accepting Workers::Worker::acceptAll(const Serve& serve, bool untilEmpty) {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    auto a = acceptOne(listenFd);
    if (a) {
      serveOne(serve, *a);
      // One per report: the listener is level-triggered, so one that still holds more is
      // reported again by the next wait, beside what the connections taken need. No
      // accept is spent on finding the queue empty.
      if (!untilEmpty) return Accepting::Drained;
      continue;
    }
    int err = a.error().code;
    if (err == EAGAIN || err == EWOULDBLOCK) return Accepting::Drained;
    // The descriptor is taken before the queue is looked at: having just taken the last
    // free one, the next try fails even with nobody waiting. Whoever waits makes the
    // listener ready again, and the next turn's first try tells.
    if (i > 0 && (err == EMFILE || err == ENFILE)) return Accepting::Drained;
    base::logLine("accept error: " + a.error().msg);
    if (acceptShouldPause(err)) return Accepting::Paced;
    // The one connection failed on its way in: the next may not.
  }
  return Accepting::Drained;
}

// Inside the loop's turn, after the wait and the connections' own events.
void Workers::Worker::afterWait(const Serve& serve) {
  const bool woken = loop.woken();
  const bool ready = std::exchange(listenerReady, false);
  if (stopAccepting.load()) {
    if (!acceptStopped.load()) {
      // Closing a listener of our own resets the connections waiting in its queue,
      // requests already sent among them: take them first. A passed listener keeps its
      // queue for the next process.
      if (!shared && listenFd >= 0) acceptAll(serve, true);
      setListening(false);
      if (ownsListener || closesOnStop) {
        ::close(listenFd);
        listenFd = -1;
      }
      gate.leave(member);
      if (leading) gate.resumeAll();  // whoever is parked takes up the retries
      leading = false;
      rejoinAt = {};
      acceptStopped = true;
    }
    return;
  }
  if (leading) {
    if (!woken && Clock::now() < retryAt) return;
    if (acceptAll(serve) == Accepting::Paced) {
      retryAt = Clock::now() + kRetryPause;
      return;
    }
    leading = false;
    gate.resumeAll();
    setListening(true);
    return;
  }
  const bool rejoin = rejoinAt != Clock::time_point{} && Clock::now() >= rejoinAt;
  if ((woken || rejoin) && !listening && accepting.load()) {
    // Resumed, or told to start; a pause begun meanwhile parks us again, so that the
    // next resume reaches us too.
    if (gate.parkIfPaused(member))
      rejoinAt = {};  // the resume wakes us to try again
    else
      setListening(true);
    return;
  }
  if (!ready || !listening) return;
  if (gate.parkIfPaused(member)) {  // the leader retries for all of us
    setListening(false);
    return;
  }
  if (acceptAll(serve) == Accepting::Paced) {
    setListening(false);
    if (gate.pauseOrPark(member)) {
      leading = true;
      retryAt = Clock::now() + kRetryPause;
    }
  }
}

void Workers::Worker::run(const Serve& serve) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  while (!stop.load(std::memory_order_relaxed)) {
    int maxWait = -1;
    for (Clock::time_point at : {leading ? retryAt : Clock::time_point{}, rejoinAt}) {
      if (at == Clock::time_point{}) continue;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now());
      int ms = int(std::max<int64_t>(0, left.count()));
      if (maxWait < 0 || ms < maxWait) maxWait = ms;
    }
    loop.turn(maxWait, [&] { afterWait(serve); });
  }
}

base::Result<std::unique_ptr<Workers>> Workers::start(unsigned count, Listener listener,
                                                      Serve serve) {
  int flags = ::fcntl(listener.fd, F_GETFL);
  if (flags < 0 || ::fcntl(listener.fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return base::fail(std::strerror(errno));

  std::unique_ptr<Workers> ws(new Workers);
  ws->listener_ = listener;
  for (unsigned i = 0; i < std::max(count, 1u); ++i) {
    // A listener of each worker's own where we opened it ourselves: no lock shared
    // among the workers on accepting. A passed one is shared, as its holder knows it.
    int fd = listener.fd;
    if (!listener.passed && i > 0) {
      auto also = listenAlso(listener.fd);
      if (!also) return tl::unexpected(also.error());
      fd = *also;
    }
    std::unique_ptr<Worker> w;
    try {
      w = std::make_unique<Worker>(ws->gate_, fd, listener.passed);
    } catch (const std::exception& e) {
      if (fd != listener.fd) ::close(fd);
      return base::fail(e.what());
    }
    w->ownsListener = fd != listener.fd;
    w->closesOnStop = !listener.passed && fd == listener.fd;
    // What the set cannot watch now (a descriptor that cannot be polled, the watch limit
    // reached) fails the start, rather than leaving this worker deaf from the first.
    if (auto joined = w->loop.add(fd, *w, w->listenEvents()); !joined)
      return base::fail("cannot watch the listener: " + joined.error().msg);
    w->loop.remove(fd);
    if (auto held = w->spare.hold(); !held) return tl::unexpected(held.error());
    w->member.loop = &w->loop;
    w->loop.setDescriptors(w.get());
    ws->workers_.push_back(std::move(w));
  }

  // A connection needs a descriptor of its own beside the spare its upstream may take:
  // a limit that leaves none would start, log its start line and never serve.
  int room = ::fcntl(listener.fd, F_DUPFD_CLOEXEC, 0);
  if (room < 0)
    return base::fail("no descriptor left to serve a connection with: " +
                      std::string(std::strerror(errno)));
  ::close(room);

  for (auto& w : ws->workers_) {
    try {
      Worker* p = w.get();
      w->thread = std::thread([p, serve] { p->run(serve); });
    } catch (const std::system_error& e) {
      return base::fail(e.what());  // the threads started are stopped with ws
    }
  }
  return ws;
}

void Workers::startAccepting() {
  for (auto& w : workers_) {
    w->accepting = true;
    w->loop.wake();
  }
}

void Workers::stopAccepting() {
  for (auto& w : workers_) {
    w->stopAccepting = true;
    w->loop.wake();
  }
  for (auto& w : workers_)
    while (w->thread.joinable() && !w->acceptStopped.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

size_t Workers::connections() const {
  size_t n = 0;
  for (const auto& w : workers_) n += w->loop.running();
  return n;
}

Workers::~Workers() {
  for (auto& w : workers_) {
    w->stop = true;
    w->loop.wake();
  }
  for (auto& w : workers_)
    if (w->thread.joinable()) w->thread.join();
}

}  // namespace qg::net
