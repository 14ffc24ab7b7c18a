// Started by a service manager: a listening socket passed in (LISTEN_FDS, LISTEN_PID),
// readiness told on NOTIFY_SOCKET, and restarts that a held socket makes invisible.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;

namespace {

const std::string kAnswer = "Status: 200 OK\r\n\r\nok";

// A socket of the given kind on loopback, listening or only bound; its port.
int makeSocket(int family, int type, bool listening, int* port) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = in6addr_loopback;
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *sa;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return -1;
  if (listening && ::listen(fd, 4096) != 0) return -1;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

int unixListener(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0)
    return -1;
  return fd;
}

std::string tempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(freePort())))
      .string();
}

ChildOptions activated(int fd, std::map<std::string, std::string> env) {
  ChildOptions opts;
  opts.env = std::move(env);
  opts.env.emplace("TOKEN", kToken);
  opts.env.emplace("LISTEN_FDS", "1");
  opts.passFd = fd;
  opts.listenPid = true;
  return opts;
}

// That the LISTEN_ variables and NOTIFY_SOCKET are unset is not tested from outside:
// /proc/PID/environ keeps the block the process started with, whatever unsetenv does.

struct PassedCase {
  const char* name;
  int family, type;  // family 0: descriptor 3 closed
  bool listening;
  std::string fds = "1";
  bool ours = true;  // LISTEN_PID names the service
  // The start line's address ({port}: the passed socket's, {own}: LISTEN_ADDR's), or
  // the one fatal line.
  std::string startAddress, fatal;
};

TEST(Activation, PassedSocket) {
  const PassedCase cases[] = {
      {"IPv4 listener", AF_INET, SOCK_STREAM, true, "1", true, "127.0.0.1:{port}", ""},
      {"IPv6 listener", AF_INET6, SOCK_STREAM, true, "1", true, "[::1]:{port}", ""},
      {"bound, not listening", AF_INET, SOCK_STREAM, false, "1", true, "",
       "listen error on socket 3 from LISTEN_FDS: not listening"},
      {"UDP", AF_INET, SOCK_DGRAM, false, "1", true, "",
       "listen error on socket 3 from LISTEN_FDS: not a TCP socket"},
      {"Unix stream listener", AF_UNIX, SOCK_STREAM, true, "1", true, "",
       "listen error on socket 3 from LISTEN_FDS: not a TCP socket"},
      {"descriptor 3 closed", 0, 0, false, "1", true, "",
       "listen error on socket 3 from LISTEN_FDS: Bad file descriptor"},
      {"two sockets", AF_INET, SOCK_STREAM, true, "2", true, "",
       "listen error on LISTEN_FDS=\"2\": expected one socket"},
      {"no socket", AF_INET, SOCK_STREAM, true, "0", true, "",
       "listen error on LISTEN_FDS=\"0\": expected one socket"},
      {"not a number", AF_INET, SOCK_STREAM, true, "1\nquillgate listening=", true, "",
       "listen error on LISTEN_FDS=\"1\\nquillgate listening=\": expected one socket"},
      {"meant for another process", AF_INET, SOCK_STREAM, true, "1", false, "127.0.0.1:{own}", ""},
  };
  Upstream upstream(Behaviour{.answer = kAnswer});
  for (const PassedCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.family == AF_INET6 && !haveIPv6Loopback()) continue;
    int port = 0;
    const std::string unixPath = tempPath("qg-passed");
    int fd = c.family == 0         ? -1
             : c.family == AF_UNIX ? unixListener(unixPath)
                                   : makeSocket(c.family, c.type, c.listening, &port);
    ASSERT_TRUE(fd >= 0 || c.family == 0);
    const int own = freePort();
    ChildOptions opts = activated(fd, {{"TARGET_ADDRESS", upstream.address()},
                                       {"ALLOW_NET", "127.0.0.1,::1"},
                                       {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(own)}});
    opts.env["LISTEN_FDS"] = c.fds;
    if (!c.ours) {
      opts.listenPid = false;
      opts.env["LISTEN_PID"] = "1";
    }
    Child child(quillgateBin(), opts);
    if (!c.fatal.empty()) {
      auto st = child.wait();
      ASSERT_TRUE(st);
      EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1);
      EXPECT_EQ(child.lines(), std::vector<std::string>{c.fatal});
    } else {
      std::string address = c.startAddress;
      address.replace(address.find('{'), address.find('}') - address.find('{') + 1,
                      std::to_string(c.ours ? port : own));
      auto line = child.waitLine("quillgate listening=");
      ASSERT_TRUE(line);
      EXPECT_EQ(*line, "quillgate listening=" + address + " target=tcp:" + upstream.address() +
                           " target_uri=/RPC2 allow=127.0.0.1,::1");
      // Served where the start line says.
      const std::string host = c.family == AF_INET6 ? "::1" : "127.0.0.1";
      Reply r = exchange(c.ours ? port : own, goodRequest(), 10s, host);
      EXPECT_EQ(r.bytes, kAnswer);
    }
    if (fd >= 0) ::close(fd);
    ::unlink(unixPath.c_str());
  }
}

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

// The options are set on the socket itself, which the test holds too.
TEST(Activation, PassedSocketGetsTheListenerOptions) {
  int port = 0;
  int fd = makeSocket(AF_INET, SOCK_STREAM, true, &port);
  ASSERT_GE(fd, 0);
  Child child(quillgateBin(), activated(fd, {{"TARGET_ADDRESS", "127.0.0.1:1"}}));
  ASSERT_TRUE(child.waitLine("quillgate listening=127.0.0.1:" + std::to_string(port)));
  const struct {
    const char* name;
    int level, option, want;
  } options[] = {
      {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1},
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 15},
      {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 15},
      {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 9},
      {"SO_REUSEADDR", SOL_SOCKET, SO_REUSEADDR, 1},
  };
  for (const auto& o : options) EXPECT_EQ(intOption(fd, o.level, o.option), o.want) << o.name;
  ::close(fd);
}

// A datagram socket of the test's own for NOTIFY_SOCKET: a path, or "@name".
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, name.data(), name.size());
    if (name[0] == '@') sa.sun_path[0] = '\0';
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa),
                     socklen_t(offsetof(sockaddr_un, sun_path) + name.size())),
              0);
  }
  ~NotifySocket() {
    ::close(fd_);
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  // The next datagram, or nullopt when none comes in time.
  std::optional<std::string> receive(Ms timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(timeout.count())) != 1) return std::nullopt;
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, size_t(n)));
  }
  // Fills the queue from a socket of its own until the next datagram would wait.
  bool fill() {
    int from = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    bool full = false;
    for (int i = 0; i < 100000 && !full; ++i)
      full = ::sendto(from, "x", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), len) < 0 &&
             errno == EAGAIN;
    ::close(from);
    return full;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

// The manager's copy of a passed listener shut down under us: every accept fails with
// EINVAL, which an immediate retry only repeats. It is paced as running out of
// descriptors is, a line per pause rather than a flood, and the service lives on.
TEST(Activation, AListenerShutDownByItsHolderIsPaced) {
  int port = 0;
  int fd = makeSocket(AF_INET, SOCK_STREAM, true, &port);
  ASSERT_GE(fd, 0);
  Upstream upstream;
  Child child(quillgateBin(), activated(fd, {{"TARGET_ADDRESS", upstream.address()}}));
  ASSERT_TRUE(child.waitLine("quillgate listening=", 10s));
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  ASSERT_TRUE(child.waitLine("accept error: Invalid argument", 5s));
  std::this_thread::sleep_for(200ms);  // every worker's first failure is in
  const size_t before = child.lineCount();
  std::this_thread::sleep_for(1s);
  const size_t lines = child.lineCount() - before;
  EXPECT_LE(lines, 30u) << lines << " lines in a second";
  EXPECT_GE(lines, 1u) << "no retry in a second";
  EXPECT_FALSE(child.wait(0ms)) << "the service ended";
  ::close(fd);
}

TEST(Readiness, ReadyOnceListeningAndNeverOnAFailedStart) {
  const std::string names[] = {"@qg-notify-" + std::to_string(::getpid()), tempPath("qg-notify")};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    NotifySocket notify(name);
    {
      ChildOptions opts;
      opts.env = {{"TOKEN", kToken},
                  {"NOTIFY_SOCKET", name},
                  {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(freePort())}};
      Child child(quillgateBin(), opts);
      EXPECT_EQ(notify.receive(10s), "READY=1");
      EXPECT_TRUE(child.waitLine("quillgate listening="));
      EXPECT_EQ(notify.receive(300ms), std::nullopt) << "told more than once";
    }
    const std::map<std::string, std::string> failures[] = {
        {{"NOTIFY_SOCKET", name}},
        {{"NOTIFY_SOCKET", name}, {"TOKEN", kToken}, {"LISTEN_ADDR", "127.0.0.1"}},
    };
    for (const auto& env : failures) {
      ChildOptions opts;
      opts.env = env;
      Child child(quillgateBin(), opts);
      auto st = child.wait();
      ASSERT_TRUE(st);
      EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1);
      EXPECT_EQ(notify.receive(300ms), std::nullopt);
    }
  }
}

// Readiness that cannot be told holds nothing up: the service starts and serves.
TEST(Readiness, StartsWhenTheManagerCannotBeTold) {
  const std::string abstractName = "@qg-notify-full-" + std::to_string(::getpid());
  NotifySocket full(abstractName);
  ASSERT_TRUE(full.fill());
  const struct {
    const char* name;
    std::string notify;
  } cases[] = {
      {"queue full", abstractName},
      {"nothing at the path", tempPath("qg-notify-none")},
      {"nothing at the abstract name", "@qg-notify-none-" + std::to_string(::getpid())},
      {"path too long", "/tmp/" + std::string(200, 'x')},
      {"abstract name too long", "@" + std::string(200, 'x')},
  };
  Upstream upstream(Behaviour{.answer = kAnswer});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = freePort();
    ChildOptions opts;
    opts.env = {{"TOKEN", kToken},
                {"NOTIFY_SOCKET", c.notify},
                {"TARGET_ADDRESS", upstream.address()},
                {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)}};
    Child child(quillgateBin(), opts);
    EXPECT_TRUE(child.waitLine("quillgate listening="));
    EXPECT_EQ(exchange(port, goodRequest(), 5s).bytes, kAnswer);
  }
}

// What the clients of one kind saw: answered whole, cut (connected, then an answer short
// or none), refused (no connection at all).
struct Counts {
  std::atomic<int> served{0}, cut{0}, refused{0};
  std::string text() const {
    return std::to_string(served) + " served, " + std::to_string(cut) + " cut, " +
           std::to_string(refused) + " refused";
  }
};

// Clients one after another on a few threads, each connection one request, until told
// to stop (bounded in count and time): small requests on four threads, uploads on two.
class ClientLoop {
 public:
  static constexpr size_t kUploadBytes = 5 << 20;

  explicit ClientLoop(int port)
      : smallRequest_(goodRequest()), uploadRequest_(goodRequest(std::string(kUploadBytes, 'u'))) {
    for (int t = 0; t < 6; ++t) {
      const bool uploads = t >= 4;
      threads_.emplace_back([this, port, uploads] {
        const std::string& request = uploads ? uploadRequest_ : smallRequest_;
        Counts& counts = uploads ? this->uploads : this->small;
        const auto end = std::chrono::steady_clock::now() + 60s;
        for (int i = 0; i < 20000 && !stop_ && std::chrono::steady_clock::now() < end; ++i) {
          int fd = connectTo("127.0.0.1", port);
          if (fd < 0) {
            ++counts.refused;
            std::this_thread::sleep_for(1ms);
            continue;
          }
          Reply r = sendAll(fd, request) ? readAll(fd, 20s) : Reply{};
          ::close(fd);
          ++(r.bytes == kAnswer ? counts.served : counts.cut);
        }
      });
    }
  }
  ~ClientLoop() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  Counts small, uploads;

 private:
  std::atomic<bool> stop_{false};
  const std::string smallRequest_, uploadRequest_;
  std::vector<std::thread> threads_;
};

// Three restarts under load, as a service manager makes them (a stop, then a start a
// moment later), with the listening socket held across them or not, and with a drain or
// without. Held and drained, nothing is lost; the other rows show what each part saves.
TEST(Activation, RestartUnderLoad) {
  struct Case {
    const char* name;
    bool held;   // the test holds the listening socket and passes it to each service
    bool drain;  // DRAIN_TIMEOUT set: a stop finishes the connections in flight
  } cases[] = {{"socket held, drained", true, true},
               {"socket held, no drain", true, false},
               {"service listening itself, drained", false, true},
               {"service listening itself, no drain", false, false}};
  Upstream upstream(Behaviour{.answer = kAnswer, .keepRequests = false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int port = 0;
    int held = c.held ? makeSocket(AF_INET, SOCK_STREAM, true, &port) : -1;
    if (!c.held) port = freePort();
    auto start = [&] {
      ChildOptions opts = activated(held, {{"TARGET_ADDRESS", upstream.address()},
                                           {"DRAIN_TIMEOUT", c.drain ? "30s" : "0"},
                                           {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)}});
      if (!c.held) {
        opts.env.erase("LISTEN_FDS");
        opts.listenPid = false;
      }
      auto child = std::make_unique<Child>(quillgateBin(), opts);
      EXPECT_TRUE(child->waitLine("quillgate listening="));
      return child;
    };
    auto service = start();
    ClientLoop loop(port);
    int servedBefore = 0, uploadedBefore = 0;
    for (int restart = 0; restart < 3; ++restart) {
      std::this_thread::sleep_for(300ms);
      if (restart == 0) servedBefore = loop.small.served, uploadedBefore = loop.uploads.served;
      service->signal(SIGTERM);
      auto st = service->wait(40s);
      EXPECT_TRUE(st && (c.drain ? WIFEXITED(*st) && WEXITSTATUS(*st) == 0 : WIFSIGNALED(*st)));
      std::this_thread::sleep_for(300ms);
      service = start();
    }
    std::this_thread::sleep_for(300ms);
    loop.stop();
    std::cout << c.name << ": small requests " << loop.small.text() << "; uploads of "
              << (ClientLoop::kUploadBytes >> 20) << " MiB " << loop.uploads.text() << "\n";
    EXPECT_GT(loop.small.served, servedBefore) << "nothing served after the restarts";
    EXPECT_GT(loop.uploads.served, uploadedBefore) << "no upload served after the restarts";
    if (c.held) {
      EXPECT_EQ(loop.small.refused + loop.uploads.refused, 0);
    } else {
      EXPECT_GT(loop.small.refused + loop.uploads.refused, 0)
          << "the restarts went unseen: the comparison shows nothing";
    }
    if (c.held && c.drain) {
      EXPECT_EQ(loop.small.cut, 0);
      EXPECT_EQ(loop.uploads.cut, 0);
    }
    if (held >= 0) ::close(held);
  }
}

// Where the upstream waits before answering, until the test opens it (or 30 s pass).
class AnswerGate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// An upstream that answers each request only once the gate is open; opened, at the
// latest, before the upstream waits for its connections to end.
struct GatedUpstream {
  ~GatedUpstream() { gate.open(); }
  AnswerGate gate;
  Upstream upstream{Behaviour{.answer = kAnswer, .beforeAnswer = [this] { gate.wait(); }}};
};

// The service on its own listener, or on a socket the test holds and passes, draining.
struct Drained {
  Drained(const std::string& target, bool passed, const std::string& timeout,
          std::vector<int> ignored = {})
      : ignored(std::move(ignored)) {
    held = passed ? makeSocket(AF_INET, SOCK_STREAM, true, &port) : -1;
    if (!passed) port = freePort();
    child = startOn(target, timeout);
  }
  ~Drained() {
    if (held >= 0) ::close(held);
  }
  std::unique_ptr<Child> startOn(const std::string& target, const std::string& timeout) {
    ChildOptions opts = activated(held, {{"TARGET_ADDRESS", target},
                                         {"DRAIN_TIMEOUT", timeout},
                                         {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)}});
    if (held < 0) {
      opts.env.erase("LISTEN_FDS");
      opts.listenPid = false;
    }
    opts.ignored = ignored;
    auto c = std::make_unique<Child>(quillgateBin(), opts);
    EXPECT_TRUE(c->waitLine("quillgate listening="));
    return c;
  }
  std::vector<int> ignored;
  int held = -1, port = 0;
  std::unique_ptr<Child> child;
};

// Whether nothing listens on 127.0.0.1:port any more, by /proc/net/tcp, within `timeout`.
bool listenerGone(int port, Ms timeout) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  for (const auto end = std::chrono::steady_clock::now() + timeout;;) {
    std::ifstream f("/proc/net/tcp");
    std::string line;
    bool listening = false;
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, from, to, state;
      in >> slot >> from >> to >> state;
      listening = listening || (from == local && state == "0A");
    }
    if (!listening) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
}

bool exitedWith(std::optional<int> st, int code) {
  return st && WIFEXITED(*st) && WEXITSTATUS(*st) == code;
}

bool endedBy(std::optional<int> st, int sig) {
  return st && WIFSIGNALED(*st) && WTERMSIG(*st) == sig;
}

// The signals that end the service, each of which drains when DRAIN_TIMEOUT is above 0.
const struct EndingSignal {
  const char* name;
  int sig;
} kEnding[] = {{"termination", SIGTERM}, {"interrupt", SIGINT}, {"hang-up", SIGHUP}};

// Any ending signal: accepting stops at once, what is in flight is finished, then the
// process exits 0. A connection that arrives meanwhile is refused on the service's own
// listener, and waits on a passed one for the next process.
TEST(Drain, FinishesWhatIsInFlightThenExits) {
  const struct {
    bool passed;
    std::string timeout;
  } cases[] = {{false, "30s"}, {true, "30s"}, {false, "2562047h47m16.854775807s"}};
  for (const auto& [name, sig] : kEnding)
    for (const auto& [passed, timeout] : cases) {
      SCOPED_TRACE(std::string(name) + (passed ? ", passed socket, " : ", own listener, ") +
                   timeout);
      GatedUpstream gated;
      AnswerGate& gate = gated.gate;
      Upstream& upstream = gated.upstream;
      Drained svc(upstream.address(), passed, timeout);
      auto inFlight = std::async(std::launch::async,
                                 [&] { return exchange(svc.port, goodRequest(), 20s).bytes; });
      ASSERT_TRUE(upstream.waitRequests(1));
      svc.child->signal(sig);
      ASSERT_TRUE(svc.child->waitLine("draining connections=1 timeout=" + timeout));
      // Logged at the signal; the service's own listener, its queue empty, closes at once:
      // whatever connects then is not this process's.
      if (!passed) {
        EXPECT_TRUE(listenerGone(svc.port, 5s));
      }
      int late = connectTo("127.0.0.1", svc.port);
      EXPECT_EQ(late >= 0, passed);
      if (late >= 0) {
        ASSERT_TRUE(sendAll(late, goodRequest()));
      }
      EXPECT_EQ(svc.child->wait(300ms), std::nullopt) << "ended with a connection in flight";
      gate.open();
      EXPECT_EQ(inFlight.get(), kAnswer);
      EXPECT_TRUE(exitedWith(svc.child->wait(), 0));
      EXPECT_EQ(svc.child->lines().back(), "drained left=0");
      if (late >= 0) {
        auto next = svc.startOn(upstream.address(), "30s");
        EXPECT_EQ(readAll(late, 10s).bytes, kAnswer) << "the queued connection was lost";
        ::close(late);
      }
    }
}

TEST(Drain, EndsWhenTheTimeIsUp) {
  for (const auto& [name, sig] : kEnding) {
    SCOPED_TRACE(name);
    GatedUpstream gated;
    Upstream& upstream = gated.upstream;
    Drained svc(upstream.address(), false, "200ms");
    auto inFlight =
        std::async(std::launch::async, [&] { return exchange(svc.port, goodRequest(), 20s); });
    ASSERT_TRUE(upstream.waitRequests(1));
    svc.child->signal(sig);
    EXPECT_TRUE(exitedWith(svc.child->wait(), 0));
    const std::vector<std::string> tail = {"draining connections=1 timeout=200ms",
                                           "drained left=1"};
    auto lines = svc.child->lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), tail);
    Reply cut = inFlight.get();
    EXPECT_TRUE(cut.closed);
    EXPECT_EQ(cut.bytes, "");
  }
}

// A second ending signal, the same or another, while draining ends the process at once,
// by that signal, with no line of its own.
TEST(Drain, ASecondSignalEndsAtOnce) {
  for (const auto& first : kEnding)
    for (const auto& second : kEnding) {
      SCOPED_TRACE(std::string(first.name) + ", then " + second.name);
      GatedUpstream gated;
      Upstream& upstream = gated.upstream;
      Drained svc(upstream.address(), false, "30s");
      auto inFlight =
          std::async(std::launch::async, [&] { return exchange(svc.port, goodRequest(), 20s); });
      ASSERT_TRUE(upstream.waitRequests(1));
      svc.child->signal(first.sig);
      ASSERT_TRUE(svc.child->waitLine("draining connections=1"));
      const size_t before = svc.child->lineCount();
      svc.child->signal(second.sig);
      EXPECT_TRUE(endedBy(svc.child->wait(), second.sig));
      EXPECT_EQ(svc.child->lineCount(), before);
      EXPECT_TRUE(inFlight.get().closed);
    }
}

// What our parent left ignored (nohup, a shell's background job) stays ignored while we
// wait for the ending signals ourselves, before a drain and during one: the service
// serves on, and the signal not ignored still drains.
TEST(Drain, SignalsLeftIgnoredStayIgnored) {
  for (const auto& [name, sig] : kEnding) {
    SCOPED_TRACE(std::string("draining on ") + name);
    std::vector<int> ignored;
    for (const auto& other : kEnding)
      if (other.sig != sig) ignored.push_back(other.sig);
    GatedUpstream gated;
    AnswerGate& gate = gated.gate;
    Upstream& upstream = gated.upstream;
    Drained svc(upstream.address(), false, "30s", ignored);
    auto inFlight = std::async(std::launch::async,
                               [&] { return exchange(svc.port, goodRequest(), 20s).bytes; });
    ASSERT_TRUE(upstream.waitRequests(1));
    for (int other : ignored) svc.child->signal(other);
    EXPECT_FALSE(svc.child->wait(200ms));
    EXPECT_EQ(svc.child->lineCount(), 1u) << "drained on an ignored signal";
    svc.child->signal(sig);
    ASSERT_TRUE(svc.child->waitLine("draining connections=1"));
    for (int other : ignored) svc.child->signal(other);
    EXPECT_FALSE(svc.child->wait(200ms)) << "ended by an ignored signal";
    gate.open();
    EXPECT_EQ(inFlight.get(), kAnswer);
    EXPECT_TRUE(exitedWith(svc.child->wait(), 0));
    EXPECT_TRUE(svc.child->waitLine("drained left=0", 1s));
  }
}

// Connections the kernel has taken on the service's own listeners but no worker has yet
// are served, not reset by the listeners' close: their requests are already sent.
TEST(Drain, ServesWhatWaitsInItsOwnListenersQueues) {
  Upstream upstream;
  Drained svc(upstream.address(), false, "30s");
  constexpr int kClients = 40;
  svc.child->signal(SIGSTOP);  // nothing is accepted until it goes on
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    int fd = connectTo("127.0.0.1", svc.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, goodRequest()));
    clients.push_back(fd);
  }
  svc.child->signal(SIGTERM);
  svc.child->signal(SIGCONT);
  int answered = 0;
  for (int fd : clients) {
    if (readAll(fd, 10s).bytes.find("ok") != std::string::npos) ++answered;
    ::close(fd);
  }
  EXPECT_EQ(answered, kClients);
  EXPECT_TRUE(exitedWith(svc.child->wait(), 0));
}

// quillgate-hold running the service: the socket stays open through a crash and the
// restart that follows, the token is gone from the holder's own /proc/PID/environ, and
// a stop drains the service and ends the holder with status 0.
TEST(Hold, KeepsTheSocketThroughACrashThenStops) {
  Upstream upstream(Behaviour{.answer = kAnswer});
  const int port = freePort();
  ChildOptions opts;
  opts.env = {{"TOKEN", kToken},
              {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)},
              {"TARGET_ADDRESS", upstream.address()},
              {"DRAIN_TIMEOUT", "30s"}};
  opts.args = {quillgateBin()};
  Child hold(QG_HOLD_BIN, opts);
  ASSERT_TRUE(hold.waitLine("quillgate listening=127.0.0.1:" + std::to_string(port)));
  std::ifstream environ("/proc/" + std::to_string(hold.pid()) + "/environ", std::ios::binary);
  const std::string block((std::istreambuf_iterator<char>(environ)), {});
  EXPECT_NE(block.find("LISTEN_ADDR="), std::string::npos);
  EXPECT_EQ(block.find(kToken), std::string::npos) << "the token in the holder's environ";

  // The service's process, found as the holder's only child.
  auto child = [&] {
    std::ifstream children("/proc/" + std::to_string(hold.pid()) + "/task/" +
                           std::to_string(hold.pid()) + "/children");
    int pid = 0;
    children >> pid;
    return pid;
  };
  // A process the holder knows serves (it has taken its readiness): the one that
  // replaced the first.
  hold.signal(SIGHUP);
  ASSERT_TRUE(hold.waitLine("hold replaced pid=")) << testing::PrintToString(hold.lines());
  int first = 0;
  for (const std::string& line : hold.lines())
    if (auto at = line.find(" by pid="); line.rfind("hold replaced", 0) == 0 && at != line.npos)
      first = std::stoi(line.substr(at + 8));
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  ASSERT_TRUE(hold.waitLine("hold ended pid=" + std::to_string(first) + " signal 9"))
      << testing::PrintToString(hold.lines());
  // Queued while no process serves (the next starts a second after the last did),
  // then served by the next.
  Reply r = exchange(port, goodRequest(), 10s);
  EXPECT_EQ(r.bytes, kAnswer);
  EXPECT_NE(child(), first);
  EXPECT_GT(child(), 0);

  hold.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(hold.wait(), 0));
  EXPECT_TRUE(hold.waitLine("drained left=0", 1s));
  EXPECT_EQ(connectTo("127.0.0.1", port), -1) << "the socket outlived the holder";
}

// A restart through the holder with METRICS_ADDR set: the new process starts while the
// old one drains, and takes over the scrapes once the old one has gone.
TEST(Hold, RestartsWithMetricsOn) {
  Upstream upstream(Behaviour{.answer = kAnswer});
  const int port = freePort();
  const int metrics = freePort();
  ChildOptions opts;
  opts.env = {{"TOKEN", kToken},
              {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)},
              {"TARGET_ADDRESS", upstream.address()},
              {"METRICS_ADDR", "127.0.0.1:" + std::to_string(metrics)},
              {"DRAIN_TIMEOUT", "5s"}};
  opts.args = {quillgateBin()};
  Child hold(QG_HOLD_BIN, opts);
  ASSERT_TRUE(hold.waitLine("metrics listening=127.0.0.1:" + std::to_string(metrics)));
  hold.signal(SIGHUP);
  EXPECT_TRUE(hold.waitLine("drained left=0", 10s)) << testing::PrintToString(hold.lines());
  for (const std::string& line : hold.lines())
    EXPECT_EQ(line.find("hold start failed"), std::string::npos) << line;
  EXPECT_EQ(exchange(port, goodRequest(), 10s).bytes, kAnswer);
  hold.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(hold.wait(), 0));
}

// A holder whose first start fails ends with status 1, the reason logged.
TEST(Hold, EndsWhenTheFirstStartFails) {
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string line;
  } cases[] = {
      {"no token", {{"TOKEN", ""}}, "config error: TOKEN is required"},
      {"no port",
       {{"TOKEN", kToken}, {"LISTEN_ADDR", "127.0.0.1"}},
       "listen error on 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildOptions opts;
    opts.env = c.env;
    opts.env.emplace("LISTEN_ADDR", "127.0.0.1:" + std::to_string(freePort()));
    opts.args = {quillgateBin()};
    Child hold(QG_HOLD_BIN, opts);
    EXPECT_TRUE(exitedWith(hold.wait(), 1));
    EXPECT_TRUE(hold.waitLine(c.line, 1s)) << testing::PrintToString(hold.lines());
  }
}

// How many connections one listener may hold waiting: what it asked for (the most the
// system allows), at most net.core.somaxconn.
int listenBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int n = 0;
  return in >> n ? n : 128;
}

// Whether kAnswer, and nothing else, comes on fd before it closes (by `end`): like
// readAll, with a buffer the size of the answer, for thousands of them.
bool answerWhole(int fd, std::chrono::steady_clock::time_point end) {
  std::string got;
  char buf[64];
  for (;;) {
    const auto left = std::chrono::duration_cast<Ms>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got == kAnswer;
    got.append(buf, size_t(n));
  }
}

// Whole requests queued on the service's listeners while it is stopped, then a
// termination signal and the go-on: every one is answered whole, however many the queues
// hold and whether descriptors run out meanwhile (a dial then waits for one, as another
// worker's connections may hold them all); on a passed socket, what this process leaves
// queued the next one serves.
TEST(Drain, EveryQueuedRequestIsAnswered) {
  struct Case {
    const char* name;
    int cpus;  // the service pinned to this many, so it makes as many workers; 0: all
    int clients;
    long fileLimit = 0;  // the service's; 0 leaves it
    bool passed = false;
  };
  const Case cases[] = {
      {"one worker", 1, 600},
      {"every worker", 0, 3000},
      {"one worker, descriptors running out", 1, 600, 64},
      {"two workers, descriptors running out", 2, 600, 64},
      {"four workers, descriptors running out", 4, 600, 128},
      {"passed socket, served by the next process", 0, 600, 0, true},
  };
  // The connections and the stand-in upstream's are all this process's.
  if (!raiseOwnFileLimit(2 * 3000 + 200)) GTEST_SKIP() << "descriptor limit too low";
  for (const Case& c : cases) {
    // Never more than one listener's queue holds: a connection beyond it would wait in
    // connect, and the test would measure the system's limit, not the service.
    const int clients = std::min(c.clients, listenBacklog());
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(clients) + " clients");
    Upstream upstream(Behaviour{.answer = kAnswer, .keepRequests = false});
    int port = 0;
    const int held = c.passed ? makeSocket(AF_INET, SOCK_STREAM, true, &port) : -1;
    if (!c.passed) port = freePort();
    auto start = [&] {
      ChildOptions opts = activated(held, {{"TARGET_ADDRESS", upstream.address()},
                                           {"DRAIN_TIMEOUT", "20s"},
                                           {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)}});
      if (held < 0) {
        opts.env.erase("LISTEN_FDS");
        opts.listenPid = false;
      }
      opts.cpus = c.cpus;
      opts.fileLimit = c.fileLimit;
      auto child = std::make_unique<Child>(quillgateBin(), opts);
      EXPECT_TRUE(child->waitLine("quillgate listening="));
      return child;
    };
    auto service = start();
    service->signal(SIGSTOP);  // nothing is accepted until it goes on
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
      int fd = connectTo("127.0.0.1", port);
      ASSERT_GE(fd, 0) << i;
      fds.push_back(fd);
      ASSERT_TRUE(sendAll(fd, goodRequest())) << i;
    }
    service->signal(SIGTERM);
    service->signal(SIGCONT);
    EXPECT_TRUE(exitedWith(service->wait(30s), 0));
    std::unique_ptr<Child> next;
    if (c.passed) next = start();
    int answered = 0;
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (int fd : fds) {
      if (answerWhole(fd, end)) ++answered;
      ::close(fd);
    }
    EXPECT_EQ(answered, clients);
    if (next) next->signal(SIGKILL);
    if (held >= 0) ::close(held);
  }
}

// Whether the peer reset the connection (a queued one, when the listener closed).
bool wasReset(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == ECONNRESET;
}

// A connect from a new client, waited for up to `timeout`: 0 once connected, else the error
// (ETIMEDOUT when the time-out came first); and how long it took.
std::pair<int, Ms> connectWithin(int port, Ms timeout) {
  const auto start = std::chrono::steady_clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) err = errno;
  if (err == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    err = ETIMEDOUT;
    if (::poll(&p, 1, int(timeout.count())) == 1) {
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
  }
  ::close(fd);
  return {err, std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start)};
}

// Emptying the queue waits for descriptors to come free, but not past the drain's time,
// nor long while none comes: a new client, whose handshake is held off meanwhile, is then
// refused at its retry, not at the drain's end. The draining line comes at the signal,
// and a second termination signal still ends the drain at once.
TEST(Drain, AQueueHeldUpForDescriptorsKeepsToTheDrainsTime) {
  enum class Then { TimeUp, SecondSignal, NewClient };
  const struct {
    const char* name;
    std::string timeout;
    Then then;
  } cases[] = {{"time up", "1s", Then::TimeUp},
               {"second termination", "30s", Then::SecondSignal},
               {"a new client", "20s", Then::NewClient}};
  auto drainingLine = [](std::vector<std::string>& lines) {
    return std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("draining connections=", 0) == 0;
    });
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatedUpstream gated;  // holds every request's two descriptors until the test ends
    const int port = freePort();
    ChildOptions opts;
    opts.env = {{"TOKEN", kToken},
                {"TARGET_ADDRESS", gated.upstream.address()},
                {"DRAIN_TIMEOUT", c.timeout},
                {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)}};
    opts.oneCpu = true;
    opts.fileLimit = 24;
    Child child(quillgateBin(), opts);
    ASSERT_TRUE(child.waitLine("quillgate listening="));
    child.signal(SIGSTOP);
    std::vector<int> fds;
    for (int i = 0; i < 100; ++i) {
      int fd = connectTo("127.0.0.1", port);
      ASSERT_GE(fd, 0) << i;
      fds.push_back(fd);
      ASSERT_TRUE(sendAll(fd, goodRequest())) << i;
    }
    child.signal(SIGTERM);
    child.signal(SIGCONT);
    if (c.then == Then::SecondSignal) {
      ASSERT_TRUE(gated.upstream.waitRequests(1));
      std::this_thread::sleep_for(200ms);
      int reset = 0;
      for (int fd : fds) reset += wasReset(fd);
      EXPECT_EQ(reset, 0) << "the queue was left for no descriptor";
      child.signal(SIGTERM);
      EXPECT_TRUE(endedBy(child.wait(2s), SIGTERM));
      auto lines = child.lines();
      EXPECT_NE(drainingLine(lines), lines.end()) << testing::PrintToString(lines);
    } else if (c.then == Then::NewClient) {
      ASSERT_TRUE(gated.upstream.waitRequests(1));
      std::this_thread::sleep_for(300ms);
      auto [err, took] = connectWithin(port, 10s);
      EXPECT_EQ(err, ECONNREFUSED) << std::strerror(err) << " after " << took.count() << " ms";
      EXPECT_LT(took, 5s) << "held off until the drain's end";
      int reset = 0;
      for (int fd : fds) reset += wasReset(fd);
      EXPECT_GT(reset, 0) << "what was left in the queue is reset with the listener";
      child.signal(SIGTERM);
      EXPECT_TRUE(endedBy(child.wait(2s), SIGTERM));
    } else {
      EXPECT_TRUE(exitedWith(child.wait(3s), 0));
      // The draining line, the paced accepts' lines, then the drained line.
      auto lines = child.lines();
      auto draining = drainingLine(lines);
      ASSERT_NE(draining, lines.end()) << testing::PrintToString(lines);
      for (auto l = draining + 1; l + 1 < lines.end(); ++l)
        EXPECT_EQ(l->rfind("accept error: ", 0), 0u) << *l;
      EXPECT_EQ(lines.back().rfind("drained left=", 0), 0u) << lines.back();
      EXPECT_NE(lines.back(), "drained left=0");
    }
    for (int fd : fds) ::close(fd);
  }
}

// The holder's children, as /proc lists them.
std::vector<int> holdChildren(int holder) {
  std::ifstream f("/proc/" + std::to_string(holder) + "/task/" + std::to_string(holder) +
                  "/children");
  std::vector<int> out;
  for (int pid; f >> pid;) out.push_back(pid);
  return out;
}

// Whether a process has ended (gone, or a zombie no one has reaped yet), within `timeout`.
bool endedWithin(int pid, Ms timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z')
      return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// The holder's settings for these tests: the service behind it, draining for 30 s.
ChildOptions holdOptions(const std::string& target, int port) {
  ChildOptions opts;
  opts.env = {{"TOKEN", kToken},
              {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)},
              {"TARGET_ADDRESS", target},
              {"DRAIN_TIMEOUT", "30s"}};
  opts.args = {quillgateBin()};
  return opts;
}

// A stop that comes while a restart's old process drains lets it finish: each process is
// told to stop once, and only a second stop ends them at once. The same for a stop that
// comes while the new process starts, which it tells it is ready only after.
TEST(Hold, AStopDuringARestartLetsTheOldProcessFinish) {
  GatedUpstream gated;
  const int port = freePort();
  Child hold(QG_HOLD_BIN, holdOptions(gated.upstream.address(), port));
  ASSERT_TRUE(hold.waitLine("quillgate listening="));
  auto inFlight =
      std::async(std::launch::async, [&] { return exchange(port, goodRequest(), 20s).bytes; });
  ASSERT_TRUE(gated.upstream.waitRequests(1));
  hold.signal(SIGHUP);
  ASSERT_TRUE(hold.waitLine("draining connections=1"));
  hold.signal(SIGTERM);
  EXPECT_EQ(hold.wait(500ms), std::nullopt) << "the draining process was cut";
  gated.gate.open();
  EXPECT_EQ(inFlight.get(), kAnswer);
  EXPECT_TRUE(exitedWith(hold.wait(), 0));
}

// An interrupt typed at a terminal goes to the whole foreground process group: the
// service hears it from the holder only, once, and drains.
TEST(Hold, AnInterruptToItsProcessGroupDrains) {
  GatedUpstream gated;
  const int port = freePort();
  ChildOptions opts = holdOptions(gated.upstream.address(), port);
  opts.args.insert(opts.args.begin(), QG_HOLD_BIN);
  Child hold("/usr/bin/setsid", opts);  // a group of its own, led by the holder
  ASSERT_TRUE(hold.waitLine("quillgate listening="));
  auto inFlight =
      std::async(std::launch::async, [&] { return exchange(port, goodRequest(), 20s).bytes; });
  ASSERT_TRUE(gated.upstream.waitRequests(1));
  ASSERT_EQ(::kill(-hold.pid(), SIGINT), 0);
  ASSERT_TRUE(hold.waitLine("draining connections=1"));
  EXPECT_EQ(hold.wait(500ms), std::nullopt) << "the draining process was cut";
  gated.gate.open();
  EXPECT_EQ(inFlight.get(), kAnswer);
  EXPECT_TRUE(exitedWith(hold.wait(), 0));
}

// A holder that dies (SIGKILL, a crash) takes its service with it, so that nothing goes on
// serving unsupervised, holding the address the supervisor's next holder needs.
TEST(Hold, TheServiceEndsWithTheHolder) {
  Upstream upstream(Behaviour{.answer = kAnswer});
  const int port = freePort();
  Child hold(QG_HOLD_BIN, holdOptions(upstream.address(), port));
  ASSERT_TRUE(hold.waitLine("quillgate listening="));
  const std::vector<int> children = holdChildren(hold.pid());
  ASSERT_EQ(children.size(), 1u);
  hold.signal(SIGKILL);
  const bool ended = endedWithin(children[0], 5s);
  if (!ended) ::kill(children[0], SIGKILL);  // it holds the log's pipe, which wait() drains
  EXPECT_TRUE(ended) << "the service outlived its holder";
  EXPECT_TRUE(hold.wait());
}

// A holder whose parent left SIGCHLD ignored still learns of its processes' ends: a crash
// is replaced, and a stop ends the holder.
TEST(Hold, LearnsOfEndsWithSigchldLeftIgnored) {
  Upstream upstream(Behaviour{.answer = kAnswer});
  const int port = freePort();
  ChildOptions opts = holdOptions(upstream.address(), port);
  opts.ignored = {SIGCHLD};
  Child hold(QG_HOLD_BIN, opts);
  ASSERT_TRUE(hold.waitLine("quillgate listening="));
  // Replaced once, so that the process killed is one the holder knows is serving: a first
  // one killed before its READY=1 is taken counts as a failed start.
  hold.signal(SIGHUP);
  const auto replaced = hold.waitLine("hold replaced pid=");
  ASSERT_TRUE(replaced);
  const int serving = std::stoi(replaced->substr(replaced->rfind('=') + 1));
  ::kill(serving, SIGKILL);
  EXPECT_TRUE(hold.waitLine("hold ended pid=" + std::to_string(serving), 5s))
      << testing::PrintToString(hold.lines());
  EXPECT_EQ(exchange(port, goodRequest(), 10s).bytes, kAnswer);
  hold.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(hold.wait(), 0));
}

}  // namespace
