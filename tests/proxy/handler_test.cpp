// What escapes a connection's steps, under an allocator that fails on demand.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "access/rules.h"
#include "base/ip.h"
#include "base/log.h"
#include "config/config.h"
#include "metrics/counters.h"
#include "net/resolver/resolve.h"
#include "net/runtime/loop.h"
#include "net/server/listen.h"
#include "net/sockets/addr.h"
#include "net/sockets/conn.h"
#include "proxy/handler.h"
#include "scgi/io/client.h"

using namespace qg;
using namespace std::string_literals;

namespace {

// Once armed, an allocation of a gigabyte or more fails, and so do the next `failsAfter`
// allocations of any size (-1: all of them until disarmed): memory exhausted by the one
// large request.
std::atomic<bool> gArmed{false};
std::atomic<long> gFailsLeft{0};
long gFailsAfter = 0;

// Counted on one thread (the loop's) while tCounting: the allocation numbered tFailAt
// fails, and only that one.
thread_local bool tCounting = false;
thread_local long tCount = 0;
thread_local long tFailAt = 0;

bool shouldFail(size_t n) {
  if (tCounting && ++tCount == tFailAt) return true;
  if (!gArmed.load(std::memory_order_relaxed)) return false;
  if (n >= (size_t(1) << 30)) {
    gFailsLeft.store(gFailsAfter, std::memory_order_relaxed);
    return true;
  }
  long left = gFailsLeft.load(std::memory_order_relaxed);
  if (left == 0) return false;
  if (left > 0) gFailsLeft.store(left - 1, std::memory_order_relaxed);
  return true;
}

}  // namespace

void* operator new(size_t n) {
  if (shouldFail(n)) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The array forms too: a sanitizer's own would not come through the ones above.
void* operator new[](size_t n) {
  return operator new(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}

namespace {

// Standard error, read back: the logger writes to descriptor 2.
class CapturedStderr {
 public:
  CapturedStderr() {
    EXPECT_EQ(::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC), 0);
    saved_ = ::dup(2);
    ::dup2(pipe_[1], 2);
  }
  ~CapturedStderr() {
    restore();
    ::close(pipe_[0]);
  }
  std::string take() {
    restore();
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    return got;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(pipe_[1]);
    saved_ = -1;
  }
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

std::string netstring(const std::string& s) {
  return std::to_string(s.size()) + ":" + s + ",";
}

// A request whose body (4 EiB) cannot be allocated, on a connection from an allowed
// source: what the handler then logs, and whether anything escaped it.
TEST(HandleConn, AnAllocationThatFailsInItsOwnCatchEscapesNothing) {
  struct Case {
    const char* name;
    long failsAfter;  // allocations that fail after the body's
    std::string log;  // what the line must hold; empty: nothing logged
  } cases[] = {
      {"the line's first piece fails", 1,
       "connection error remote=127.0.0.1:4000 err=std::bad_alloc\n"},
      {"every allocation fails", -1, ""},
  };
  auto rules = access::parseAllowRules("127.0.0.1");
  ASSERT_TRUE(rules);
  config::Config cfg;
  cfg.Token = "t";
  cfg.TargetNetwork = "tcp";
  cfg.TargetAddress = "127.0.0.1:1";
  cfg.TargetURI = "/RPC2";
  cfg.ReadTimeout = cfg.WriteTimeout = cfg.DialTimeout = 5'000'000'000;
  cfg.MaxHeaderBytes = 65536;
  cfg.MaxContentBytes = int64_t(1) << 62;
  const std::string request = netstring("CONTENT_LENGTH\0"s + std::to_string(int64_t(1) << 62) +
                                        "\0SCGI\0001\0REQUEST_URI\0/proxy/t\0"s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(::write(fds[1], request.data(), request.size()), ssize_t(request.size()));
    net::Loop loop;
    net::Conn client(loop, fds[0], "127.0.0.1:4000", base::parseIP("127.0.0.1"));
    bool escaped = false;
    bool done = false;
    gFailsAfter = c.failsAfter;
    CapturedStderr err;
    net::spawn(loop, [&]() -> net::Task<void> {
      gArmed = true;
      try {
        co_await proxy::handleConn(std::move(client), *rules, cfg);
      } catch (...) {
        gArmed = false;
        escaped = true;
      }
      gArmed = false;
      done = true;
    });
    net::runLoop(loop);
    gArmed = false;
    gFailsLeft = 0;
    std::string log = err.take();
    EXPECT_TRUE(done);
    EXPECT_FALSE(escaped);
    if (c.log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_TRUE(log.ends_with(c.log)) << log;
    }
    char byte;
    EXPECT_EQ(::read(fds[1], &byte, 1), 0);  // closed, with no answer
    ::close(fds[1]);
    // Counted once, as a connection error, whatever the log line could be made of.
    for (size_t i = 0; i < metrics::kOutcomes; ++i)
      EXPECT_EQ(loop.counters().requests[i].value(),
                metrics::Outcome(i) == metrics::Outcome::ConnectionError ? 1u : 0u)
          << metrics::label(metrics::Outcome(i));
  }
}

// What a stand-in upstream on 127.0.0.1 does with the one connection it takes.
enum class UpstreamDoes {
  None,    // nothing listens on the port
  Answer,  // reads the request, answers, closes
  Long,    // reads the request, answers with more than the client's socket can hold
  Reset,   // reads the request, closes with a reset
  Silent,  // reads the request, then holds the connection until the test ends
};

class StandIn {
 public:
  explicit StandIn(UpstreamDoes how) : how_(how) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (how == UpstreamDoes::None) return;  // bound, not listening: connecting is refused
    ::listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~StandIn() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  static constexpr std::string_view kAnswer = "Status: 200 OK\r\n\r\nhello";

 private:
  void serve() {
    conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) return;
    char buf[4096];
    // The small request comes in one piece, or nothing when the handler gave up first.
    if (::read(conn_, buf, sizeof buf) < 0) return;
    if (how_ == UpstreamDoes::Answer) {
      EXPECT_EQ(::write(conn_, kAnswer.data(), kAnswer.size()), ssize_t(kAnswer.size()));
      ::close(std::exchange(conn_, -1));
    } else if (how_ == UpstreamDoes::Long) {
      // Until the handler gives up and closes: then the send fails, with no signal.
      const std::string chunk(1 << 16, 'a');
      for (int i = 0; i < 256; ++i)
        if (::send(conn_, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
      ::close(std::exchange(conn_, -1));
    } else if (how_ == UpstreamDoes::Reset) {
      linger now{1, 0};
      ::setsockopt(conn_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      ::close(std::exchange(conn_, -1));
    }
  }
  UpstreamDoes how_;
  int fd_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Every connection is counted under exactly one outcome, the one its answer or log line
// tells; an admitted one also in the bytes and the two histograms.
TEST(HandleConn, EachConnectionIsCountedOnceUnderItsOutcome) {
  using metrics::Outcome;
  const std::string good = netstring(
                               "CONTENT_LENGTH\0"
                               "5\0SCGI\0"
                               "1\0REQUEST_URI\0/proxy/t\0"s) +
                           "hello";
  auto withLength = [](const std::string& length, const std::string& token = "t") {
    return netstring("CONTENT_LENGTH\0"s + length +
                     "\0SCGI\0"
                     "1\0REQUEST_URI\0/proxy/"s +
                     token + "\0"s);
  };
  // What the client does once it has sent its request.
  enum class Client {
    Closes,  // shuts its sending side, reads the answer
    Stalls,  // sends nothing more, reads nothing
    Leaves,  // closes the connection at once
  };
  struct Case {
    const char* name;
    std::string request;
    Outcome want;
    UpstreamDoes upstream = UpstreamDoes::None;
    void (*change)(config::Config&) = nullptr;
    Client client = Client::Closes;
    const char* peer = "127.0.0.1";
  };
  const Case cases[] = {
      {"forwarded", good, Outcome::Forwarded, UpstreamDoes::Answer},
      {"source refused", good, Outcome::SourceRefused, UpstreamDoes::None, nullptr, Client::Closes,
       "10.0.0.1"},
      {"bad netstring", "x", Outcome::InvalidNetstring},
      {"nothing sent", "", Outcome::InvalidNetstring},
      {"header block over the limit", netstring(std::string(2000, 'a')), Outcome::InvalidNetstring,
       UpstreamDoes::None, [](config::Config& c) { c.MaxHeaderBytes = 1024; }},
      {"read deadline already passed", good, Outcome::ReadTimeout, UpstreamDoes::None,
       [](config::Config& c) { c.ReadTimeout = 0; }},
      {"bad headers", netstring("A\0"s), Outcome::InvalidHeaders},
      {"length not a number", withLength("abc"), Outcome::InvalidContentLength},
      {"length negative", withLength("-1"), Outcome::InvalidContentLength},
      {"length over the limit", withLength("1001"), Outcome::BodyTooLarge, UpstreamDoes::None,
       [](config::Config& c) { c.MaxContentBytes = 1000; }},
      {"short body", withLength("10") + "abc", Outcome::ShortBody},
      {"short body, wrong token", withLength("10", "nope") + "abc", Outcome::ShortBody},
      {"body stalls past the deadline", withLength("10") + "abc", Outcome::ReadTimeout,
       UpstreamDoes::None, [](config::Config& c) { c.ReadTimeout = 50'000'000; }, Client::Stalls},
      {"wrong token", withLength("5", "nope") + "hello", Outcome::InvalidToken},
      {"build fails", good, Outcome::BuildFailed, UpstreamDoes::None,
       [](config::Config& c) { c.TargetURI = "/a\0b"s; }},
      {"nothing listens", good, Outcome::DialFailed},
      {"dial deadline already passed", good, Outcome::DialTimeout, UpstreamDoes::None,
       [](config::Config& c) { c.DialTimeout = -1; }},
      {"upstream deadline already passed", good, Outcome::UpstreamWriteFailed, UpstreamDoes::Silent,
       [](config::Config& c) { c.WriteTimeout = 0; }},
      {"upstream resets", good, Outcome::CopyUpstreamError, UpstreamDoes::Reset},
      {"upstream silent past the deadline", good, Outcome::CopyUpstreamTimeout,
       UpstreamDoes::Silent, [](config::Config& c) { c.WriteTimeout = 100'000'000; }},
      {"client gone before the answer", good, Outcome::CopyClientError, UpstreamDoes::Answer,
       nullptr, Client::Leaves},
      {"client takes nothing of a long answer", good, Outcome::CopyClientTimeout,
       UpstreamDoes::Long, [](config::Config& c) { c.WriteTimeout = 200'000'000; }, Client::Stalls},
  };
  auto rules = access::parseAllowRules("127.0.0.1");
  ASSERT_TRUE(rules);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn upstream(c.upstream);
    config::Config cfg;
    cfg.Token = "t";
    cfg.TargetNetwork = "tcp";
    cfg.TargetAddress = upstream.address();
    cfg.TargetURI = "/RPC2";
    cfg.ReadTimeout = cfg.WriteTimeout = cfg.DialTimeout = 5'000'000'000;
    cfg.MaxHeaderBytes = 65536;
    cfg.MaxContentBytes = 1 << 20;
    if (c.change) c.change(cfg);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(::write(fds[1], c.request.data(), c.request.size()), ssize_t(c.request.size()));
    if (c.client == Client::Closes) ::shutdown(fds[1], SHUT_WR);
    if (c.client == Client::Leaves) ::close(std::exchange(fds[1], -1));
    net::Loop loop;
    {
      CapturedStderr err;  // the refusals' log lines, not this test's to read
      loop.spawn(proxy::handleConn(
          net::Conn(loop, fds[0], std::string(c.peer) + ":4000", base::parseIP(c.peer)), *rules,
          cfg));
      net::runLoop(loop);
    }
    const metrics::Counters& got = loop.counters();
    for (size_t i = 0; i < metrics::kOutcomes; ++i)
      EXPECT_EQ(got.requests[i].value(), Outcome(i) == c.want ? 1u : 0u)
          << metrics::label(Outcome(i));
    EXPECT_EQ(got.lingering.value(), 0);
    const bool forwarded = c.want == Outcome::Forwarded;
    uint64_t timed = 0, dialled = 0;
    for (size_t i = 0; i <= got.requestSeconds.bounds().size(); ++i)
      timed += got.requestSeconds.inBucket(i);
    for (size_t i = 0; i <= got.dialSeconds.bounds().size(); ++i)
      dialled += got.dialSeconds.inBucket(i);
    EXPECT_EQ(timed, forwarded ? 1u : 0u);
    EXPECT_EQ(dialled, c.upstream != UpstreamDoes::None ? 1u : 0u);
    if (forwarded) {
      EXPECT_EQ(got.relayedBytes.value(), StandIn::kAnswer.size());
      // The re-framed header block and the body: more than the body alone.
      EXPECT_GT(got.forwardedBytes.value(), 5u);
    } else if (c.upstream != UpstreamDoes::Long) {
      EXPECT_EQ(got.relayedBytes.value(), 0u);
    }
    if (fds[1] >= 0) ::close(fds[1]);
  }
}

// The descriptors this process holds.
int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Back to `want` within a moment: the stand-in upstream closes its side on its own thread.
bool descriptorsSettle(int want) {
  for (int i = 0; i < 200; ++i) {
    if (openDescriptors() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int loopbackListener(int flags) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, 16) != 0)
    return -1;
  return fd;
}

int portOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

void bound(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A stand-in upstream on its own thread: reads each request whole (its netstring and
// a body of kBody bytes), answers kAnswer and closes.
constexpr size_t kBody = 5;
const std::string kAnswer = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\nfrom upstream";

class Upstream {
 public:
  Upstream() : fd_(loopbackListener(0)), thread_([this] { serve(); }) {}
  ~Upstream() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return portOf(fd_); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      bound(c, 5);
      std::string got;
      char buf[4096];
      for (;;) {
        size_t colon = got.find(':');
        if (colon != std::string::npos &&
            got.size() >= colon + 1 + std::stoul(got.substr(0, colon)) + 1 + kBody) {
          ::send(c, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
          break;
        }
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
      }
      ::close(c);
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A web server's side of one request: sends it whole, reads the answer to its end.
std::string exchange(int port, const std::string& request, std::promise<void>& sent) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bound(fd, 10);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(uint16_t(port));
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    sent.set_value();
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
  } else {
    sent.set_value();
  }
  ::close(fd);
  return got;
}

// One connection's life on `loop`, as a worker serves it, with its allocations counted
// from the accept on and the one numbered failAt (0: none) failing.
struct Served {
  std::string answer;
  long allocations = 0;
  std::string fault;  // what went wrong in the loop itself; empty when nothing did
};

Served serveOne(net::Loop& loop, int listenFd, const std::string& request,
                const access::AllowRules& rules, const config::Config& cfg, long failAt) {
  Served out;
  std::promise<void> sent;
  auto sentFuture = sent.get_future();
  std::thread client([&] { out.answer = exchange(portOf(listenFd), request, sent); });
  sentFuture.wait();
  pollfd p{listenFd, POLLIN, 0};
  ::poll(&p, 1, 5000);
  auto a = net::acceptOne(listenFd);
  if (!a) {
    out.fault = "accept: " + a.error().msg;
  } else {
    tCount = 0;
    tFailAt = failAt;
    tCounting = true;
    // As a worker serves what it accepts.
    try {
      net::Conn conn = net::adopt(*a, loop);
      loop.spawn(proxy::handleConn(std::move(conn), rules, cfg));
    } catch (const std::exception& e) {
      loop.counters().count(metrics::Outcome::ConnectionError);  // as the worker counts it
      base::logConnectionError(
          net::addressText(reinterpret_cast<const sockaddr*>(&a->peer), a->len), e.what());
    }
    try {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (loop.busy() || loop.deadlines().size() > 0) {
        if (std::chrono::steady_clock::now() >= end) {
          out.fault = "still running after 10 s";
          break;
        }
        loop.turn(100);
      }
    } catch (const std::exception& e) {
      out.fault = std::string("escaped the loop's turn: ") + e.what();
    }
    tCounting = false;
    out.allocations = tCount;
  }
  client.join();
  return out;
}

std::string scgiRequest(const std::string& uri) {
  return netstring("CONTENT_LENGTH\0"s + std::to_string(kBody) + "\0SCGI\0001\0REQUEST_URI\0"s +
                   uri + "\0"s) +
         std::string(kBody, 'b');
}

struct SweepCase {
  const char* name;
  const char* allowNet;
  std::string request;
  std::string answer;
};

// What each run serves from: a listener, a stand-in upstream and the settings.
struct Rig {
  explicit Rig(const SweepCase& c) : rules(access::parseAllowRules(c.allowNet)) {
    cfg.Token = "t";
    cfg.TargetNetwork = "tcp";
    cfg.TargetAddress = "127.0.0.1:" + std::to_string(upstream.port());
    cfg.TargetURI = "/RPC2";
    cfg.ReadTimeout = cfg.WriteTimeout = cfg.DialTimeout = 5'000'000'000;
    cfg.MaxHeaderBytes = 65536;
    cfg.MaxContentBytes = 1 << 20;
  }
  ~Rig() { ::close(listenFd); }
  Upstream upstream;
  const int listenFd = loopbackListener(SOCK_NONBLOCK);
  base::Result<access::AllowRules> rules;
  config::Config cfg;
};

// In a process of its own, which ends here: the request with its allocation numbered
// n failing, then the next on the same loop. Standard error says how the first ended
// ("answered whole", or the connection's log line) and what was wrong, if anything.
[[noreturn]] void serveWithAFailure(const SweepCase& c, long n) {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(stderr);
    ::_exit(1);
  };
  Rig rig(c);
  net::Loop loop;
  const int held = openDescriptors();
  Served failed = serveOne(loop, rig.listenFd, c.request, *rig.rules, rig.cfg, n);
  if (!failed.fault.empty()) fail(failed.fault);
  if (failed.answer == c.answer) std::fprintf(stderr, "answered whole\n");
  if (!descriptorsSettle(held))
    fail(std::to_string(openDescriptors() - held) + " descriptors kept");
  if (proxy::refusedLingering() != 0)
    fail(std::to_string(proxy::refusedLingering()) + " linger slots kept");
  // Counted once, under one outcome, however the failure came after the decision.
  auto counted = [&loop] {
    uint64_t n = 0;
    for (const auto& c : loop.counters().requests) n += c.value();
    return n;
  };
  if (counted() != 1) fail(std::to_string(counted()) + " outcomes counted for one connection");
  Served next = serveOne(loop, rig.listenFd, c.request, *rig.rules, rig.cfg, 0);
  if (!next.fault.empty()) fail("the next request: " + next.fault);
  if (next.answer != c.answer) fail("the next request's answer: " + next.answer);
  if (counted() != 2) fail(std::to_string(counted()) + " outcomes counted for two connections");
  if (!descriptorsSettle(held))
    fail(std::to_string(openDescriptors() - held) + " descriptors kept by the next request");
  std::fflush(stderr);
  ::_exit(0);
}

// Every allocation of one connection's life fails in turn, one per run, each run in a
// process of its own (so that a sanitizer's report is shown with it): each ends with the
// answer the request gets or the connection's log line, keeps no descriptor and no
// linger slot, and its loop serves the next request as ever.
TEST(HandleConn, AnyOneAllocationThatFailsLeavesNothingBehind) {
  const SweepCase cases[] = {
      {"a refused source", "127.0.0.2", scgiRequest("/proxy/t"),
       scgi::formatSimpleResponse("403 Forbidden", "source ip not allowed\n")},
      {"a wrong token", "127.0.0.1", scgiRequest("/proxy/x"),
       scgi::formatSimpleResponse("403 Forbidden", "invalid token\n")},
      {"an admitted request", "127.0.0.1", scgiRequest("/proxy/t"), kAnswer},
  };
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const SweepCase& c : cases) {
    SCOPED_TRACE(c.name);
    long last = 0;
    {
      Rig rig(c);
      ASSERT_GE(rig.listenFd, 0);
      ASSERT_TRUE(rig.rules);
      net::Loop loop;
      CapturedStderr err;
      Served clean = serveOne(loop, rig.listenFd, c.request, *rig.rules, rig.cfg, 0);
      ASSERT_EQ(clean.fault, "");
      ASSERT_EQ(clean.answer, c.answer);
      last = clean.allocations;
    }
    ASSERT_GT(last, 0);
    for (long n = 1; n <= last; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(last));
      EXPECT_EXIT(serveWithAFailure(c, n), testing::ExitedWithCode(0),
                  "answered whole|connection error remote=127\\.0\\.0\\.1:[0-9]+ "
                  "err=std::bad_alloc");
    }
  }
}

// Two requesters share one lookup, and the resolver's thread cannot allocate the copy
// of the result for the one that is not last: the process lives, and the other gets
// its answer.
[[noreturn]] void twoRequestersOneFailedCopy() {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(1);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::atomic<int> calls{0};
  net::Resolver resolver(
      1, [&](const std::string&, const std::string&) -> base::Result<net::Endpoints> {
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both have joined
        net::Endpoints found{net::Endpoint(reinterpret_cast<const sockaddr*>(&sa), sizeof sa)};
        tCount = 0;
        tFailAt = 1;
        tCounting = true;  // on the resolver's thread: its next allocation fails
        return found;
      });
  net::Loop loop;
  int answered = 0, failed = 0;
  for (int i = 0; i < 2; ++i)
    net::spawn(loop, [&]() -> net::Task<void> {
      net::Endpoints out;
      auto ok = co_await resolver.resolve(loop, "h", "1", net::after(500'000'000), out);
      (ok ? answered : failed)++;
    });
  net::runLoop(loop);
  std::fprintf(stderr, "lookups=%d answered=%d failed=%d\n", calls.load(), answered, failed);
  std::fflush(stderr);
  ::_exit(answered >= 1 ? 0 : 1);
}

TEST(ResolverAllocations, ACopyThatCannotBeMadeForOneOfTwoRequestersEndsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(twoRequestersOneFailedCopy(), testing::ExitedWithCode(0), "lookups=1 answered=");
}

}  // namespace
