// What escapes a connection's steps, under an allocator that fails on demand.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "access/rules.h"
#include "base/ip.h"
#include "config/config.h"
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
  }
}

}  // namespace
