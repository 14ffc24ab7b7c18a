// What escapes a connection's steps, under an allocator that fails on demand.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "access/rules.h"
#include "base/ip.h"
#include "config/config.h"
#include "metrics/counters.h"
#include "net/sockets/conn.h"
#include "proxy/handler.h"

using namespace qg;
using namespace std::string_literals;

namespace {

// Once armed, an allocation of a gigabyte or more fails, and so do the next `failsAfter`
// allocations of any size (-1: all of them until disarmed): memory exhausted by the one
// large request.
std::atomic<bool> gArmed{false};
std::atomic<long> gFailsLeft{0};
long gFailsAfter = 0;

bool shouldFail(size_t n) {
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
enum class Upstream {
  None,    // nothing listens on the port
  Answer,  // reads the request, answers, closes
  Long,    // reads the request, answers with more than the client's socket can hold
  Reset,   // reads the request, closes with a reset
  Silent,  // reads the request, then holds the connection until the test ends
};

class StandIn {
 public:
  explicit StandIn(Upstream how) : how_(how) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    if (how == Upstream::None) return;  // bound, not listening: connecting is refused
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
    if (how_ == Upstream::Answer) {
      EXPECT_EQ(::write(conn_, kAnswer.data(), kAnswer.size()), ssize_t(kAnswer.size()));
      ::close(std::exchange(conn_, -1));
    } else if (how_ == Upstream::Long) {
      // Until the handler gives up and closes: then the send fails, with no signal.
      const std::string chunk(1 << 16, 'a');
      for (int i = 0; i < 256; ++i)
        if (::send(conn_, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
      ::close(std::exchange(conn_, -1));
    } else if (how_ == Upstream::Reset) {
      linger now{1, 0};
      ::setsockopt(conn_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      ::close(std::exchange(conn_, -1));
    }
  }
  Upstream how_;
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
    Upstream upstream = Upstream::None;
    void (*change)(config::Config&) = nullptr;
    Client client = Client::Closes;
    const char* peer = "127.0.0.1";
  };
  const Case cases[] = {
      {"forwarded", good, Outcome::Forwarded, Upstream::Answer},
      {"source refused", good, Outcome::SourceRefused, Upstream::None, nullptr, Client::Closes,
       "10.0.0.1"},
      {"bad netstring", "x", Outcome::InvalidNetstring},
      {"nothing sent", "", Outcome::InvalidNetstring},
      {"header block over the limit", netstring(std::string(2000, 'a')), Outcome::InvalidNetstring,
       Upstream::None, [](config::Config& c) { c.MaxHeaderBytes = 1024; }},
      {"read deadline already passed", good, Outcome::ReadTimeout, Upstream::None,
       [](config::Config& c) { c.ReadTimeout = 0; }},
      {"bad headers", netstring("A\0"s), Outcome::InvalidHeaders},
      {"length not a number", withLength("abc"), Outcome::InvalidContentLength},
      {"length negative", withLength("-1"), Outcome::InvalidContentLength},
      {"length over the limit", withLength("1001"), Outcome::BodyTooLarge, Upstream::None,
       [](config::Config& c) { c.MaxContentBytes = 1000; }},
      {"short body", withLength("10") + "abc", Outcome::ShortBody},
      {"short body, wrong token", withLength("10", "nope") + "abc", Outcome::ShortBody},
      {"body stalls past the deadline", withLength("10") + "abc", Outcome::ReadTimeout,
       Upstream::None, [](config::Config& c) { c.ReadTimeout = 50'000'000; }, Client::Stalls},
      {"wrong token", withLength("5", "nope") + "hello", Outcome::InvalidToken},
      {"build fails", good, Outcome::BuildFailed, Upstream::None,
       [](config::Config& c) { c.TargetURI = "/a\0b"s; }},
      {"nothing listens", good, Outcome::DialFailed},
      {"dial deadline already passed", good, Outcome::DialTimeout, Upstream::None,
       [](config::Config& c) { c.DialTimeout = -1; }},
      {"upstream deadline already passed", good, Outcome::UpstreamWriteFailed, Upstream::Silent,
       [](config::Config& c) { c.WriteTimeout = 0; }},
      {"upstream resets", good, Outcome::CopyUpstreamError, Upstream::Reset},
      {"upstream silent past the deadline", good, Outcome::CopyUpstreamTimeout, Upstream::Silent,
       [](config::Config& c) { c.WriteTimeout = 100'000'000; }},
      {"client gone before the answer", good, Outcome::CopyClientError, Upstream::Answer, nullptr,
       Client::Leaves},
      {"client takes nothing of a long answer", good, Outcome::CopyClientTimeout, Upstream::Long,
       [](config::Config& c) { c.WriteTimeout = 200'000'000; }, Client::Stalls},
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
    EXPECT_EQ(dialled, c.upstream != Upstream::None ? 1u : 0u);
    if (forwarded) {
      EXPECT_EQ(got.relayedBytes.value(), StandIn::kAnswer.size());
      // The re-framed header block and the body: more than the body alone.
      EXPECT_GT(got.forwardedBytes.value(), 5u);
    } else if (c.upstream != Upstream::Long) {
      EXPECT_EQ(got.relayedBytes.value(), 0u);
    }
    if (fds[1] >= 0) ::close(fds[1]);
  }
}

}  // namespace
