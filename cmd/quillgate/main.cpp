// Start-up: settings, the listener, the workers that accept and serve.
#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "access/rules.h"
#include "base/log.h"
#include "config/config.h"
#include "net/listen.h"
#include "net/notify.h"
#include "net/relay.h"
#include "net/workers.h"
#include "proxy/handler.h"

using namespace qg;

#ifdef QG_JEMALLOC
// Read by the allocator at its start. What a burst of connections held (header blocks,
// bodies, frames) is given back to the system within about a second of being freed, by
// a background thread, so memory returns even when no request comes after the burst;
// memory in steady use is reused, not returned. Pages go back at once (muzzy decay 0),
// not lazily, so the resident size shows it. MALLOC_CONF can still override.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf =
    "background_thread:true,max_background_threads:1,dirty_decay_ms:1000,muzzy_decay_ms:0";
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

}  // namespace

int main() {
  // A log line to a standard error whose reader has gone ends the process, even when
  // our parent left the broken-pipe signal ignored. Sockets never raise it.
  std::signal(SIGPIPE, SIG_DFL);
  fillStandardDescriptors();

  config::Config cfg = config::loadConfig();
  if (auto ok = cfg.validate(); !ok) base::fatal("config error: " + ok.error().msg);

  auto rules = access::parseAllowRules(cfg.AllowNet);
  if (!rules) base::fatal("ALLOW_NET error: " + rules.error().msg);

  std::string listening;
  auto listener = net::openListener(cfg.ListenAddr, listening);
  if (!listener) base::fatal("listen error on " + listener.error().msg);

  raiseFileLimit();
#ifdef QG_RELAY_MODE  // benchmark builds only: see bench/CMakeLists.txt
  net::setRelayMode(net::RelayMode::QG_RELAY_MODE);
#endif
  auto serve = [&rules, &cfg](asio::io_context& ctx, const net::Accepted& a) {
    net::Conn conn = net::adopt(a, ctx);  // closes the descriptor if spawning fails
    asio::co_spawn(ctx, proxy::handleConn(std::move(conn), *rules, cfg), asio::detached);
  };
  auto workers =
      net::Workers::start(net::workerBudget(usableCores(), fileLimit()), *listener, serve);
  if (!workers) base::fatal("worker error: " + workers.error().msg);
  proxy::setRefusedLingerSlots(fileLimit() / 4);

  base::logLine("quillgate listening=" + listening + " target=" + cfg.TargetNetwork + ":" +
                cfg.TargetAddress + " target_uri=" + cfg.TargetURI + " allow=" + cfg.AllowNet);
  net::notifyReady();
  (*workers)->startAccepting();

  // The workers accept and serve; this thread has nothing left to do.
  for (;;) ::pause();
}
