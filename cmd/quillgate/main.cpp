// Start-up: settings, the listener, the workers that accept and serve.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "access/rules.h"
#include "base/log.h"
#include "config/config.h"
#include "config/parse.h"
#include "monitor/scrape.h"
#include "monitor/server.h"
#include "net/runtime/deadlines.h"
#include "net/server/listen.h"
#include "net/server/notify.h"
#include "net/server/workers.h"
#include "net/sockets/relay.h"
#include "proxy/handler.h"

using namespace qg;

#ifdef QG_JEMALLOC
// Read by the allocator at its start: a burst's memory goes back to the system within a second,
// and few arenas with small caches keep idle connections cheap. MALLOC_CONF still overrides.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf =
    "background_thread:true,max_background_threads:1,dirty_decay_ms:1000,muzzy_decay_ms:0,"
    "narenas:4,tcache_nslots_small_max:16";
}
#endif

namespace {

// The number of connections is not limited by design; the default soft limit of 1024
// descriptors would cap it at a few hundred requests in flight.
void raiseFileLimit() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Started with a standard descriptor closed, the first socket would take its number,
// and log lines would go to a client. Fill the gaps: standard input and output with
// /dev/null, standard error with a pipe nobody reads, so the first log line ends the
// process by the broken-pipe signal, just as when the log's reader has gone.
void fillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd < 2) {
      int null = open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) close(null);  // lowest free number: fd itself
      continue;
    }
    int p[2];
    if (pipe(p) != 0) continue;
    // The lowest free numbers: p[0] is 2 only if it came first; keep the write end on 2.
    if (p[1] != 2) dup2(p[1], 2), close(p[1]);
    if (p[0] != 2) close(p[0]);
  }
}

uint64_t fileLimit() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return lim.rlim_cur;
}

unsigned usableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

// The signals that end the service; with a drain asked for, taken on the main thread.
// One our parent left ignored (nohup, a shell's background job) stays ignored: blocked,
// it would be queued and taken all the same.
sigset_t endingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  return set;
}

// Ends the process by the signal's default action, as if it had never been taken.
[[noreturn]] void endBy(int sig) {
  std::signal(sig, SIG_DFL);
  ::raise(sig);  // pending while blocked, delivered when unblocked below
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::_exit(128 + sig);
}

// The first ending signal, waited for at most `wait` (forever when null); 0 on time-out.
int nextSignal(const sigset_t& set, const timespec* wait) {
  for (;;) {
    int sig = wait ? ::sigtimedwait(&set, nullptr, wait) : ::sigwaitinfo(&set, nullptr);
    if (sig > 0) return sig;
    if (errno == EAGAIN) return 0;
  }
}

// The first ending signal that comes within `nap`, or 0.
int signalWithin(const sigset_t& set, std::chrono::nanoseconds nap) {
  const timespec wait{time_t(nap.count() / 1'000'000'000), long(nap.count() % 1'000'000'000)};
  return nextSignal(set, &wait);
}

// The first ending signal, whichever (an operator's hang-up or interrupt means a stop as
// much as a manager's termination), stops accepting and lets what is in flight finish,
// for up to `timeout`; a second one ends the process at once. The connections' own
// deadlines end most of them well before.
[[noreturn]] void serveThenDrain(net::Workers& workers, int64_t timeout, const sigset_t& set) {
  nextSignal(set, nullptr);
  using net::Clock;
  const Clock::time_point deadline = net::after(timeout);  // saturating: the longest is forever
  // Neither the workers' accepting nor the count has a wake-up of its own: look a hundred
  // times a second.
  constexpr auto kLook = std::chrono::milliseconds(10);
  // Logged at the signal, with what is in flight then, however long the queues take.
  const size_t inFlight = workers.connections();
  // The connections waiting in our own listeners' queues are taken first, within the
  // drain's time (the workers end that by themselves; the look bounds it here too).
  workers.beginStopAccepting(deadline);
  base::logLine("draining connections=" + std::to_string(inFlight) +
                " timeout=" + config::formatDuration(timeout));
  while (!workers.acceptingStopped() && Clock::now() - kLook < deadline)
    if (int sig = signalWithin(set, kLook); sig != 0) endBy(sig);
  for (;;) {
    const size_t left = workers.connections();
    const auto now = Clock::now();
    if (left == 0 || now >= deadline) {
      base::logLine("drained left=" + std::to_string(left));
      // The connections left, if any, are cut; nothing of the process needs tearing down.
      ::_exit(0);
    }
    const auto nap = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::min<Clock::duration>(kLook, deadline - now));
    if (int sig = signalWithin(set, nap); sig != 0) endBy(sig);
  }
}

}  // namespace

int main() {
  // A log line to a standard error whose reader has gone ends the process, even when
  // our parent left the broken-pipe signal ignored. Sockets never raise it.
  std::signal(SIGPIPE, SIG_DFL);
  fillStandardDescriptors();

  config::Config cfg = config::loadConfig();
  config::dropTokenFromEnvironment();  // kept in cfg only
  if (auto ok = cfg.validate(); !ok) base::fatal("config error: " + ok.error().msg);

  auto rules = access::parseAllowRules(cfg.AllowNet);
  if (!rules) base::fatal("ALLOW_NET error: " + rules.error().msg);

  std::string listening;
  auto listener = net::openListener(cfg.ListenAddr, listening);
  if (!listener) base::fatal("listen error on " + listener.error().msg);
  // Opened with the service's own, so that an address it cannot have is fatal as early.
  // Handed its listener by a holder that starts it before the process it replaces has
  // ended, the service may find the metrics address still that process's: it takes it
  // once it is free, rather than leave the replacement undone.
  int metricsFd = -1;
  bool metricsLater = false;
  if (!cfg.MetricsAddr.empty()) {
    auto fd = net::listenTcp(cfg.MetricsAddr);
    if (fd)
      metricsFd = *fd;
    else if (fd.error().code == EADDRINUSE && listener->passed)
      metricsLater = true;
    else
      base::fatal("listen error on " + cfg.MetricsAddr + ": " + fd.error().msg);
  }

  // Blocked before the first worker thread starts, so that every thread inherits the
  // mask and only this one takes them. Without a drain the defaults stay: any of them
  // ends the process at once.
  const bool drain = cfg.DrainTimeout > 0;
  const sigset_t ending = endingSignals();
  // A parent that left them blocked would make them never end us: unblocked, they do.
  pthread_sigmask(drain ? SIG_BLOCK : SIG_UNBLOCK, &ending, nullptr);

  raiseFileLimit();
#ifdef QG_RELAY_MODE  // benchmark builds only: see bench/CMakeLists.txt
  net::setRelayMode(net::RelayMode::QG_RELAY_MODE);
#endif
  auto serve = [&rules, &cfg](net::Loop& loop, const net::Accepted& a) {
    net::Conn conn = net::adopt(a, loop);  // closes the descriptor if spawning fails
    loop.spawn(proxy::handleConn(std::move(conn), *rules, cfg));
  };
  const uint64_t metricsDescriptors =
      metricsFd >= 0 || metricsLater ? monitor::Server::kDescriptors : 0;
  auto workers = net::Workers::start(
      net::workerBudget(usableCores(), fileLimit(), metricsDescriptors), *listener, serve);
  if (!workers) base::fatal("worker error: " + workers.error().msg);
  proxy::setRefusedLingerSlots(fileLimit() / 4);
  std::unique_ptr<monitor::Server> metrics;
  if (metricsFd >= 0) {
    auto started = monitor::Server::start(metricsFd, monitor::pagesFor(**workers));
    if (!started) base::fatal("worker error: metrics: " + started.error().msg);
    metrics = std::move(*started);
  }

  base::logLine("quillgate listening=" + listening + " target=" + cfg.TargetNetwork + ":" +
                cfg.TargetAddress + " target_uri=" + cfg.TargetURI + " allow=" + cfg.AllowNet);
  if (metrics) base::logLine("metrics listening=" + cfg.MetricsAddr);
  if (metricsLater) {
    // Tried again ten times a second; the server, once made, lives as long as the process.
    std::thread([&cfg, w = workers->get()] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto fd = net::listenTcp(cfg.MetricsAddr);
        if (!fd) continue;
        auto started = monitor::Server::start(*fd, monitor::pagesFor(*w));
        if (!started) base::fatal("worker error: metrics: " + started.error().msg);
        (void)started->release();
        base::logLine("metrics listening=" + cfg.MetricsAddr);
        return;
      }
    }).detach();
  }
  net::notifyReady();
  (*workers)->startAccepting();

  if (drain) serveThenDrain(**workers, cfg.DrainTimeout, ending);
  // The workers accept and serve; this thread has nothing left to do.
  for (;;) ::pause();
}
