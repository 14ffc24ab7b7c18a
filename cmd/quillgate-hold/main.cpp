// Holds the service's listening socket across its restarts where no service manager
// does: the socket is opened once and handed to each process as socket activation
// hands it (descriptor 3, LISTEN_FDS=1, LISTEN_PID), so nothing is refused meanwhile.
//
//   quillgate-hold PROGRAM [ARG...]
//
// Listens on LISTEN_ADDR (127.0.0.1:5050 when unset) and runs PROGRAM with the socket
// and its own environment. SIGHUP starts a new process; once it says it is ready
// (NOTIFY_SOCKET), the one before gets SIGTERM and drains while the new one serves, and
// a new one that ends first leaves the old one serving. SIGTERM or SIGINT is passed on
// to each process; the holder ends when they have. A process that ends unasked is
// replaced, a second after its start at the soonest.
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>

#include "base/error.h"
#include "base/log.h"
#include "config/config.h"

using namespace qg;
using Clock = std::chrono::steady_clock;

namespace {

// How long a new process may take to say it is ready before it counts as failed.
constexpr auto kReadyWait = std::chrono::seconds(10);
// The least time between two starts after a process ended unasked: a crash loop turns
// over once a second, not as fast as the machine allows.
constexpr auto kRestartPause = std::chrono::seconds(1);

base::Result<int> bindAndListen(const sockaddr* sa, socklen_t len, bool dualStack) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return base::fail(std::strerror(errno));
  const int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (dualStack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd, sa, len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return base::fail(std::strerror(err));
  }
  return fd;
}

// LISTEN_ADDR as the service reads it: host:port or [v6]:port, where an empty host,
// 0.0.0.0 or :: is every address of both families and a name takes its IPv4 address
// first. The socket gets no port reuse: nothing but the processes given it may accept.
base::Result<int> listenOn(const std::string& address) {
  std::string host, port;
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return base::fail("missing port in address");
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  const long number = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || number < 0 || number > 65535)
    return base::fail("invalid port " + port);
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(uint16_t(number));
    auto fd = bindAndListen(reinterpret_cast<sockaddr*>(&any6), sizeof any6, true);
    if (fd || errno != EAFNOSUPPORT) return fd;
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_port = htons(uint16_t(number));
    return bindAndListen(reinterpret_cast<sockaddr*>(&any4), sizeof any4, false);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0)
    return base::fail("lookup " + host + ": " + ::gai_strerror(rc));
  const addrinfo* pick = list;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next)
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  auto fd = bindAndListen(pick->ai_addr, pick->ai_addrlen, false);
  ::freeaddrinfo(list);
  return fd;
}

// A datagram socket with a name the kernel picks in the abstract namespace, where each
// process tells READY=1; the sender's PID comes with each message.
base::Result<int> notifySocket(std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::fail(std::strerror(errno));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa_family_t)) != 0) {
    int err = errno;
    ::close(fd);
    return base::fail(std::strerror(err));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const size_t nameLen = len - offsetof(sockaddr_un, sun_path);
  name = "@" + std::string(sa.sun_path + 1, nameLen - 1);
  return fd;
}

std::string statusText(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

struct Proc {
  pid_t pid = -1;
  Clock::time_point started;
};

class Holder {
 public:
  Holder(char** argv, std::vector<std::string> env, int listenFd, int notifyFd)
      : argv_(argv), env_(std::move(env)), listenFd_(listenFd), notifyFd_(notifyFd) {}

  // Runs until told to stop and every process has ended, or the first start fails.
  int run(const sigset_t& signals) {
    const int sigFd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sigFd < 0) base::fatal(std::string("signalfd: ") + std::strerror(errno));
    if (!start()) return 1;
    for (;;) {
      if (stopping_ && !serving_ && !next_ && retiring_.empty()) return 0;
      pollfd fds[2] = {{sigFd, POLLIN, 0}, {notifyFd_, POLLIN, 0}};
      ::poll(fds, 2, timeoutMs());
      if (fds[0].revents & POLLIN) onSignal(sigFd);
      if (fds[1].revents & POLLIN) onNotify();
      if (!onTime()) return 1;
    }
  }

 private:
  // A new process, `next_` until it is ready. False if it could not be made.
  bool start() {
    std::vector<char*> envp;
    for (std::string& e : env_) envp.push_back(e.data());
    char listenPid[32] = "";  // filled in by the child, which alone knows its PID
    envp.push_back(listenPid);
    envp.push_back(nullptr);
    const pid_t holder = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      base::logLine(std::string("hold fork error: ") + std::strerror(errno));
      return false;
    }
    if (pid == 0) {
      // One thread, so anything goes here; the signals blocked for signalfd are not the
      // program's to inherit.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      // A group of its own: a terminal's interrupt reaches the holder alone, which passes
      // it on once. It ends with the holder, which is the only one to restart it.
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != holder) ::_exit(127);
      if (listenFd_ == 3)
        ::fcntl(3, F_SETFD, 0);
      else
        ::dup2(listenFd_, 3);
      // Nothing else the holder was given reaches the program.
      ::close_range(4, ~0U, 0);
      std::snprintf(listenPid, sizeof listenPid, "LISTEN_PID=%d", int(::getpid()));
      ::execvpe(argv_[0], argv_, envp.data());
      std::fprintf(stderr, "quillgate-hold: %s: %s\n", argv_[0], std::strerror(errno));
      ::_exit(127);
    }
    next_ = Proc{pid, Clock::now()};
    return true;
  }

  int timeoutMs() const {
    std::optional<Clock::time_point> at;
    if (next_ && !notReadyTold_) at = next_->started + kReadyWait;
    if (restartAt_ && (!at || *restartAt_ < *at)) at = restartAt_;
    if (!at) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - Clock::now());
    return int(std::max<int64_t>(0, left.count()));
  }

  // The first stop tells each process once, so that it drains; a draining one was told
  // already. A second stop tells them all again, which ends them at once.
  void stop() {
    if (stopping_) {
      for (pid_t pid : retiring_) ::kill(pid, SIGTERM);
      return;
    }
    stopping_ = true;
    restartAt_.reset();
    for (std::optional<Proc>* p : {&serving_, &next_})
      if (*p) {
        ::kill((*p)->pid, SIGTERM);
        retiring_.push_back((*p)->pid);
        p->reset();
      }
  }

  void onSignal(int sigFd) {
    signalfd_siginfo info{};
    while (::read(sigFd, &info, sizeof info) == sizeof info) {
      switch (int(info.ssi_signo)) {
        case SIGHUP:
          // One replacement at a time: a hang-up during one is answered once it is over,
          // as the settings may have changed after it read them.
          if (!stopping_) hupPending_ = true;
          break;
        case SIGTERM:
        case SIGINT:
          stop();
          break;
        case SIGCHLD:
          reap();
          break;
      }
    }
  }

  void reap() {
    int status = 0;
    for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
      if (next_ && pid == next_->pid) {
        next_.reset();
        if (!stopping_)
          base::logLine("hold start failed pid=" + std::to_string(pid) + " " + statusText(status) +
                        (serving_ ? ": the running process stays" : ""));
        if (!serving_) failed_ = !stopping_;
      } else if (serving_ && pid == serving_->pid) {
        const auto lived = Clock::now() - serving_->started;
        serving_.reset();
        if (stopping_) continue;
        base::logLine("hold ended pid=" + std::to_string(pid) + " " + statusText(status));
        restartAt_ =
            Clock::now() + (lived < kRestartPause ? kRestartPause - lived : Clock::duration{});
        if (next_) restartAt_.reset();  // its replacement is on its way already
      } else {
        std::erase(retiring_, pid);
      }
    }
  }

  void onNotify() {
    for (;;) {
      char buf[4096];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      iovec iov{buf, sizeof buf - 1};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(notifyFd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (n < 0) return;
      std::optional<pid_t> sender;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
          ucred cred{};
          std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
          sender = cred.pid;
        }
      const std::string_view text(buf, size_t(n));
      const bool ready = text == "READY=1" || text.starts_with("READY=1\n") ||
                         text.find("\nREADY=1") != std::string_view::npos;
      if (ready && next_ && sender == next_->pid) promote();
    }
  }

  // The new process serves; the one before, if any, drains.
  void promote() {
    if (serving_) {
      base::logLine("hold replaced pid=" + std::to_string(serving_->pid) +
                    " by pid=" + std::to_string(next_->pid));
      ::kill(serving_->pid, SIGTERM);
      retiring_.push_back(serving_->pid);
    }
    serving_ = next_;
    next_.reset();
  }

  // False once the holder must end: a start failed with nothing serving.
  bool onTime() {
    if (failed_) return false;
    const auto now = Clock::now();
    if (next_ && now >= next_->started + kReadyWait && !notReadyTold_) {
      base::logLine("hold start failed pid=" + std::to_string(next_->pid) + " not ready after " +
                    std::to_string(kReadyWait.count()) + "s");
      ::kill(next_->pid, SIGKILL);  // never said it serves; its end is reaped as a failure
      notReadyTold_ = true;
    }
    if (!next_) notReadyTold_ = false;
    if (restartAt_ && now >= *restartAt_) {
      restartAt_.reset();
      if (!start()) return false;
    }
    if (hupPending_ && !stopping_ && !next_ && !restartAt_) {
      hupPending_ = false;
      start();
    }
    return true;
  }

  char** argv_;
  std::vector<std::string> env_;
  int listenFd_, notifyFd_;
  std::optional<Proc> serving_, next_;
  std::vector<pid_t> retiring_;  // told to stop, draining
  std::optional<Clock::time_point> restartAt_;
  bool stopping_ = false, failed_ = false, notReadyTold_ = false, hupPending_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quillgate-hold PROGRAM [ARG...]\n");
    return 2;
  }
  // A log line to a standard error whose reader has gone ends the holder, as it does the
  // service: neither goes on unseen.
  std::signal(SIGPIPE, SIG_DFL);
  // Its processes' ends are learnt from SIGCHLD and reaped here, whatever our parent left.
  std::signal(SIGCHLD, SIG_DFL);

  // What each process gets: ours, less what a manager of our own may have set for us,
  // plus its socket and where to tell that it is ready.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("LISTEN_FDS=") && !entry.starts_with("LISTEN_PID=") &&
        !entry.starts_with("LISTEN_FDNAMES=") && !entry.starts_with("NOTIFY_SOCKET="))
      env.emplace_back(entry);
  }
  // Kept for the processes to come, but gone from what /proc/PID/environ shows.
  config::dropTokenFromEnvironment();
  // No core file, which would hold the token.
  ::prctl(PR_SET_DUMPABLE, 0);

  const config::EnvLookup lookup = [](const char* name) { return ::getenv(name); };
  const std::string address = config::getenv(lookup, "LISTEN_ADDR", "127.0.0.1:5050");
  auto listenFd = listenOn(address);
  if (!listenFd) base::fatal("listen error on " + address + ": " + listenFd.error().msg);
  std::string notifyName;
  auto notifyFd = notifySocket(notifyName);
  if (!notifyFd) base::fatal("notify socket error: " + notifyFd.error().msg);
  env.push_back("LISTEN_FDS=1");
  env.push_back("NOTIFY_SOCKET=" + notifyName);

  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGCHLD}) sigaddset(&signals, sig);
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  Holder holder(argv + 1, std::move(env), *listenFd, *notifyFd);
  return holder.run(signals);
}
