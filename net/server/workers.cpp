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

unsigned workerBudget(unsigned cores, uint64_t descriptorLimit, uint64_t reserved) {
  const uint64_t eighth = descriptorLimit / 8;
  uint64_t affordable = (eighth - std::min(eighth, reserved)) / kWorkerDescriptors;
  return unsigned(std::clamp<uint64_t>(affordable, 1, std::max(cores, 1u)));
}

namespace {

using namespace std::chrono_literals;

// How long a paced accept (the leader's, or a drain's) or a refused join waits before it
// is tried again; a connection's close cuts an accept's pause short.
constexpr auto kRetryPause = 100ms;

// A drain paced this long without taking a connection gives its queue up: a new client,
// held off while the queue is taken, is then refused at its first retry (a second after
// its first try), not when the drain's time is up.
constexpr auto kDrainHeldUp = 1s;

// A drain takes what waits in the queue up to this many in one turn, as a turn's
// accepting tries at most this many connections that fail on their way in; the rest
// come in the next (the listener stays ready, a drain goes on), after what the
// connections taken need.
constexpr int kAcceptsPerTurn = 128;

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

// Where a turn's wait ends for a pause that ends at `at`.
int msUntil(Clock::time_point at) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
  return int(std::clamp<int64_t>(left, 0, INT32_MAX));
}

// What the other threads tell a worker, only ever in this order.
enum class Told : uint8_t { Nothing, Accept, Stop };

}  // namespace

struct Workers::Worker final : Watch, Descriptors, AcceptSteps {
  Worker(AcceptGate& gate, int listenFd, bool shared, Serve serve)
      : gate(gate), listenFd(listenFd), shared(shared), serve(std::move(serve)) {}
  ~Worker() {
    loop.setDescriptors(nullptr);  // the loop's end closes connections after the spare went
    if (ownsListener && listenFd >= 0) ::close(listenFd);
  }

  AcceptGate& gate;
  int listenFd;
  const bool shared;          // one listener for all workers, else one each
  bool ownsListener = false;  // this worker's alone, closed with it
  bool closesOnStop = false;  // the caller's own listener, closed here once accepting stops
  const Serve serve;
  Loop loop;  // its epoll set and eventfd; driven by this worker's thread alone
  SpareDescriptor spare;
  AcceptGate::Member member;
  std::thread thread;

  // Set from other threads; the loop's wake-up makes the worker look.
  std::atomic<Told> told{Told::Nothing};
  std::atomic<Clock::time_point> drainUntil{Clock::time_point::max()};  // set before Stop
  std::atomic<bool> stop{false};
  std::atomic<AcceptState> shown{AcceptState::Idle};  // state, for other threads

  // The worker's own thread only.
  AcceptState state = AcceptState::Idle;
  bool listenerReady = false;    // reported ready in this turn
  Clock::time_point dueAt{};     // when a pausing state looks again; {}: at once
  bool joinRefusalSaid = false;  // since the last join that succeeded
  size_t drainLeft = 0;          // of those that waited when the drain began
  int pausedBy = 0;              // the error of the last accept that paced
  // When the drain began, or last took a connection from the queue.
  Clock::time_point drainTook{};

  uint32_t listenEvents() const;
  void on(AcceptEvent e);
  void afterWait();
  void run();

  void ready(uint32_t) override { listenerReady = true; }
  // A connection's close takes the spare back, and wakes the gate's leader, if accepting
  // is paused (an atomic load otherwise); a drain held up for a descriptor goes on.
  void freed() noexcept override {
    (void)spare.hold();
    gate.descriptorFreed();
    if (state == AcceptState::Draining) dueAt = {};
  }
  bool releaseReserve() noexcept override { return spare.release(); }

  void serveOne(const Accepted& a);
  // Logs a failed accept (of those that pause accepting, as many lines as the gate lets)
  // and tells whether it pauses accepting, keeping its error for the pause's count.
  bool failureThatPauses(const base::Error& e);

  // The steps of nextAcceptState.
  bool join() override;
  void leave() override { loop.remove(listenFd); }
  AcceptRound acceptAll() override;
  bool parkIfPaused() override { return gate.parkIfPaused(member); }
  bool leadOrPark() override {
    const bool lead = gate.pauseOrPark(member);
    if (lead) loop.counters().paused(metrics::pauseCauseOf(pausedBy));
    return lead;
  }
  void resumeAll() override { gate.resumeAll(); }
  void leaveGate() override { gate.leave(member); }
  void pause() override { dueAt = Clock::now() + kRetryPause; }
  void nextTurn() override { dueAt = {}; }
  bool beginDrain() override;
  AcceptRound drainSome() override;
  void closeListener() override;
  bool drainHeldUp() override { return Clock::now() - drainTook >= kDrainHeldUp; }
};

// Level-triggered, so that a connection left waiting (a burst beyond one turn) is
// reported again; a listener shared by all is exclusive, so that the kernel wakes one
// waiting worker per connection.
uint32_t Workers::Worker::listenEvents() const {
  return EPOLLIN | (shared ? uint32_t(EPOLLEXCLUSIVE) : 0u);
}

bool Workers::Worker::join() {
  // Adding it to the set takes kernel memory and counts against the user's watch limit: refused,
  // the worker would be deaf to its share of the connections. Said once by each worker until it is
  // added, and tried again after the pause, as the leader retries an accept.
  if (auto joined = loop.add(listenFd, *this, listenEvents()); !joined) {
    if (!std::exchange(joinRefusalSaid, true)) {
      base::logLineOrDrop("accept error: cannot watch the listener: ", joined.error().msg);
      loop.counters().paused(metrics::PauseCause::Watch);
    }
    return false;
  }
  joinRefusalSaid = false;
  return true;
}

void Workers::Worker::serveOne(const Accepted& a) {
  loop.counters().accepted.add();
  // What fails before the connection's own coroutine runs (an allocation, say) is
  // logged here, as the coroutine would; the descriptor is closed by then.
  try {
    serve(loop, a);
  } catch (const std::exception& e) {
    loop.counters().count(metrics::Outcome::ConnectionError);
    logAcceptedError(a, e.what());
  } catch (...) {
    loop.counters().count(metrics::Outcome::ConnectionError);
    logAcceptedError(a, "unknown exception");
  }
}

bool Workers::Worker::failureThatPauses(const base::Error& e) {
  const bool pauses = acceptShouldPause(e.code);
  if (!pauses || gate.mayLog(e.code, Clock::now())) base::logLineOrDrop("accept error: ", e.msg);
  if (pauses) pausedBy = e.code;
  return pauses;
}

AcceptRound Workers::Worker::acceptAll() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    auto a = acceptOne(listenFd);
    if (a) {
      serveOne(*a);
      // One per report: the listener is level-triggered, so one that still holds more is
      // reported again by the next wait, beside what the connections taken need. No
      // accept is spent on finding the queue empty.
      return AcceptRound::More;
    }
    int err = a.error().code;
    if (err == EAGAIN || err == EWOULDBLOCK) return AcceptRound::Emptied;
    // The descriptor is taken before the queue is looked at: having just taken the last
    // free one, the next try fails even with nobody waiting. Whoever waits makes the
    // listener ready again, and the next turn's first try tells.
    if (i > 0 && (err == EMFILE || err == ENFILE)) return AcceptRound::Emptied;
    if (failureThatPauses(a.error())) return AcceptRound::Paced;
    // The one connection failed on its way in: the next may not.
  }
  return AcceptRound::More;
}

bool Workers::Worker::beginDrain() {
  if (shared || listenFd < 0) return false;
  // Closing a listener of our own resets the connections waiting in its queue, requests
  // already sent among them: the drain takes those first, and no others join them.
  holdOffNewConnections(listenFd);
  drainLeft = queuedConnections(listenFd).value_or(SIZE_MAX);  // else until none is left
  drainTook = Clock::now();
  return true;
}

AcceptRound Workers::Worker::drainSome() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    // A last look before the close, which would reset them: connections handed over from
    // another listener of the port closed meanwhile, or one let in as the queue emptied.
    if (drainLeft == 0) drainLeft = queuedConnections(listenFd).value_or(0);
    if (drainLeft == 0) return AcceptRound::Emptied;
    auto a = acceptOne(listenFd);
    if (a) {
      --drainLeft;
      drainTook = Clock::now();
      serveOne(*a);
      continue;
    }
    int err = a.error().code;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      drainLeft = 0;  // none after all, unless the look finds one
      continue;
    }
    if (failureThatPauses(a.error())) return AcceptRound::Paced;
    --drainLeft;
    drainTook = Clock::now();
  }
  return AcceptRound::More;
}

void Workers::Worker::closeListener() {
  if (!ownsListener && !closesOnStop) return;
  ::close(listenFd);
  listenFd = -1;
}

void Workers::Worker::on(AcceptEvent e) {
  state = nextAcceptState(state, e, *this);
  shown.store(state, std::memory_order_release);
}

// Inside the loop's turn, after the wait and the connections' own events.
void Workers::Worker::afterWait() {
  const auto now = Clock::now();
  const bool woken = loop.woken() || (pausing(state) && now >= dueAt);
  const bool ready = std::exchange(listenerReady, false);
  const Told t = told.load(std::memory_order_acquire);
  if (t == Told::Stop && state != AcceptState::Draining && state != AcceptState::Stopped) {
    on(AcceptEvent::Stop);
  } else if (t != Told::Nothing && state == AcceptState::Idle) {
    on(AcceptEvent::Start);
  } else if (state == AcceptState::Draining && now >= drainUntil.load()) {
    on(AcceptEvent::TimeUp);
  } else {
    if (woken) on(AcceptEvent::Woken);
    if (ready) on(AcceptEvent::Ready);
  }
}

void Workers::Worker::run() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  while (!stop.load(std::memory_order_relaxed)) {
    int maxWait = -1;
    if (pausing(state)) {
      auto at = dueAt;
      if (state == AcceptState::Draining) at = std::min(at, drainUntil.load());
      maxWait = msUntil(at);
    }
    loop.turn(maxWait, [&] { afterWait(); });
  }
}

base::Result<std::unique_ptr<Workers>> Workers::start(unsigned count, Listener listener,
                                                      Serve serve) {
  int flags = ::fcntl(listener.fd, F_GETFL);
  if (flags < 0 || ::fcntl(listener.fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return base::fail(std::strerror(errno));

  std::unique_ptr<Workers> ws(new Workers);
  ws->listener_ = listener;
  try {
    ws->gate_.reserve(std::max(count, 1u));
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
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
      w = std::make_unique<Worker>(ws->gate_, fd, listener.passed, serve);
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
      w->thread = std::thread([p] { p->run(); });
    } catch (const std::system_error& e) {
      return base::fail(e.what());  // the threads started are stopped with ws
    }
  }
  return ws;
}

void Workers::startAccepting() {
  for (auto& w : workers_) {
    Told nothing = Told::Nothing;
    w->told.compare_exchange_strong(nothing, Told::Accept, std::memory_order_release);
    w->loop.wake();
  }
}

void Workers::beginStopAccepting(Clock::time_point until) {
  for (auto& w : workers_) {
    w->drainUntil = until;
    w->told.store(Told::Stop, std::memory_order_release);
    w->loop.wake();
  }
}

const Loop& Workers::loop(size_t i) const {
  return workers_[i]->loop;
}

Workers::Readiness Workers::readiness() const {
  bool started = !workers_.empty();
  bool deaf = false;  // a worker whose set refuses its listener serves none of its share
  for (const auto& w : workers_) {
    const Told t = w->told.load(std::memory_order_acquire);
    if (t == Told::Stop) return Readiness::Draining;
    const AcceptState s = w->shown.load(std::memory_order_acquire);
    started = started && t == Told::Accept;
    deaf = deaf || s == AcceptState::Rejoining;
  }
  if (!started) return Readiness::Starting;
  return gate_.paused() || deaf ? Readiness::Paused : Readiness::Serving;
}

bool Workers::acceptingStopped() const {
  for (const auto& w : workers_)
    if (w->thread.joinable() && w->shown.load(std::memory_order_acquire) != AcceptState::Stopped)
      return false;
  return true;
}

void Workers::stopAccepting(Clock::time_point until) {
  beginStopAccepting(until);
  while (!acceptingStopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

AcceptState Workers::acceptState(size_t i) const {
  return workers_.at(i)->shown.load(std::memory_order_acquire);
}

size_t Workers::connections() const {
  size_t n = 0;
  for (const auto& w : workers_) n += w->loop.spawnedCount();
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
