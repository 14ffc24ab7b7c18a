// The network layer on its own: address text, socket options, deadlines, the buffered
// reader and dialling, over loopback and socket pairs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/ip.h"
#include "net/resolver/dial.h"
#include "net/runtime/alarm.h"
#include "net/server/listen.h"
#include "net/server/workers.h"
#include "net/sockets/addr.h"
#include "net/sockets/conn.h"
#include "net/sockets/reader.h"
#include "net/sockets/relay.h"

using namespace qg;
using namespace std::chrono_literals;

namespace {

TEST(SplitHostPort, Table) {
  struct Case {
    std::string in, host, port, err;
  } cases[] = {
      {"127.0.0.1:5050", "127.0.0.1", "5050", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"localhost:http", "localhost", "http", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = net::splitHostPort(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().msg, c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
}

TEST(AddressText, IPv6IsCompressedLowerCase) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"1:0:0:0:0:0:0:0", "1::"},
      {"::ffff:1.2.3.4", "::ffff:102:304"},
  };
  for (const Case& c : cases) {
    unsigned char b[16];
    ASSERT_EQ(inet_pton(AF_INET6, c.in, b), 1) << c.in;
    EXPECT_EQ(net::ipv6Text(b), c.out) << c.in;
  }
}

TEST(AddressText, Peers) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(4242);
  inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
  EXPECT_EQ(net::addressText(reinterpret_cast<sockaddr*>(&v4), sizeof v4), "192.0.2.7:4242");

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(80);
  inet_pton(AF_INET6, "::ffff:192.0.2.7", &v6.sin6_addr);
  EXPECT_EQ(net::addressText(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "192.0.2.7:80");

  inet_pton(AF_INET6, "FE80::1", &v6.sin6_addr);
  EXPECT_EQ(net::addressText(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "[fe80::1]:80");
  v6.sin6_scope_id = 1;  // the loopback interface
  EXPECT_EQ(net::addressText(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "[fe80::1%lo]:80");
  v6.sin6_scope_id = 987654;  // no such interface: the index
  EXPECT_EQ(net::addressText(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "[fe80::1%987654]:80");

  // From the IP the source rules see and the port, as an accepted peer's text is made
  // when a log line first needs it: the same text.
  for (auto [sa, len] :
       {std::pair<const sockaddr*, socklen_t>{reinterpret_cast<sockaddr*>(&v4), sizeof v4},
        {reinterpret_cast<sockaddr*>(&v6), sizeof v6}}) {
    v6.sin6_scope_id = 0;
    auto ip = net::peerIP(sa, len);
    ASSERT_TRUE(ip);
    EXPECT_EQ(net::addressText(*ip, sa->sa_family == AF_INET ? 4242 : 80),
              net::addressText(sa, len));
  }
}

// The address the source rules see, from the peer's socket address.
TEST(PeerIP, Table) {
  struct Case {
    const char* name;
    int family;
    const char* addr;
    uint32_t scope;
    socklen_t shortBy;
    const char* want;  // nullptr: none
  } cases[] = {
      {"IPv4", AF_INET, "192.0.2.7", 0, 0, "::ffff:192.0.2.7"},
      {"IPv6", AF_INET6, "2001:db8::1", 0, 0, "2001:db8::1"},
      {"IPv4-mapped", AF_INET6, "::ffff:192.0.2.7", 0, 0, "::ffff:192.0.2.7"},
      {"link-local", AF_INET6, "fe80::1", 0, 0, "fe80::1"},
      {"link-local with a zone", AF_INET6, "fe80::1", 1, 0, nullptr},
      {"IPv4-mapped with a zone", AF_INET6, "::ffff:192.0.2.7", 1, 0, "::ffff:192.0.2.7"},
      {"truncated IPv4", AF_INET, "192.0.2.7", 0, 1, nullptr},
      {"truncated IPv6", AF_INET6, "::1", 0, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sockaddr_storage ss{};
    socklen_t len;
    if (c.family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.addr, &in->sin_addr), 1);
      len = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_scope_id = c.scope;
      ASSERT_EQ(inet_pton(AF_INET6, c.addr, &in6->sin6_addr), 1);
      len = sizeof *in6;
    }
    auto got = net::peerIP(reinterpret_cast<sockaddr*>(&ss), len - c.shortBy);
    ASSERT_EQ(got.has_value(), c.want != nullptr);
    if (got) {
      EXPECT_EQ(*got, *base::parseIP(c.want));
    }
  }
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_FALSE(net::peerIP(reinterpret_cast<sockaddr*>(&un), sizeof un));
}

// Runs a coroutine to its end on the loop; what it throws is thrown here.
template <typename T>
T run(net::Loop& loop, net::Task<T> task) {
  std::optional<T> out;
  std::exception_ptr thrown;
  loop.spawn(
      [](net::Task<T> t, std::optional<T>& out, std::exception_ptr& thrown) -> net::Task<void> {
        try {
          out = co_await std::move(t);
        } catch (...) {
          thrown = std::current_exception();
        }
      }(std::move(task), out, thrown));
  net::runLoop(loop);
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*out);
}

// The same for a socket's operations, which are tried when called.
template <class T>
T run(net::Loop& loop, net::Attempt<T> attempt) {
  return run(loop, [](net::Attempt<T> a) -> net::Task<T> {
    co_return co_await std::move(a);
  }(std::move(attempt)));
}

base::Status run(net::Loop& loop, net::Conn::Wait wait) {
  return run(loop, [](net::Conn::Wait w) -> net::Task<base::Status> {
    co_return co_await w;
  }(std::move(wait)));
}

// Runs fn on the loop once `at` has come.
void at(net::Loop& loop, net::Clock::time_point when, std::function<void()> fn) {
  net::spawn(loop, [&loop, when, fn]() -> net::Task<void> {
    co_await net::sleepUntil(loop, when);
    fn();
  });
}

// A connected pair: `ours` wrapped as a Conn, `theirs` a plain descriptor.
struct Pair {
  net::Conn ours;
  int theirs = -1;
  Pair(net::Loop& loop) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    ours = net::Conn(loop, fds[0], "pair");
    theirs = fds[1];
  }
  ~Pair() { ::close(theirs); }
};

// A wait that cannot begin fails with why: its deadline has passed, or the loop's set
// will not watch the descriptor (a regular file). One that can, ends at its deadline.
TEST(Deadlines, WaitsThatCannotBeginOrThatRunOut) {
  struct Case {
    const char* name;
    bool file;
    int64_t deadline;  // from now
    std::string failure;
  } cases[] = {
      {"read deadline passed", false, -1, net::kTimeout},
      {"write deadline passed", false, -1, net::kTimeout},
      {"read deadline to come", false, 20'000'000, net::kTimeout},
      {"a file the set refuses", true, INT64_MAX, std::strerror(EPERM)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::Loop loop;
    Pair p(loop);
    if (c.file) p.ours = net::Conn(loop, ::open("/dev/null", O_RDONLY | O_CLOEXEC), "file");
    p.ours.setDeadline(net::after(c.deadline));
    const bool write = std::string_view(c.name).starts_with("write");
    auto r = run(loop, write ? p.ours.waitWritable() : p.ours.waitReadable());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, c.failure);
  }
}

// An alarm whose time comes while it is being set (between its own look at the clock
// and its place in the queue) still rings: the queue tells it at once.
TEST(Deadlines, AnAlarmDueAsItIsSetRings) {
  net::Loop loop;
  int rung = 0;
  net::spawn(loop, [&]() -> net::Task<void> {
    // Due 0 to 1,000 ns after it is asked for: one of them lands in the window.
    for (int i = 0; i < 1000; ++i) {
      net::Alarm a(loop);
      bool notified = co_await a.wait(net::Clock::now() + std::chrono::nanoseconds(i));
      if (!notified) ++rung;
    }
  });
  for (auto end = net::Clock::now() + 5s; loop.busy() && net::Clock::now() < end;) loop.turn(10);
  EXPECT_EQ(rung, 1000) << loop.deadlines().size() << " deadlines queued";
}

// A read and a write waiting on one socket at once: the second way added to the set
// keeps the first, and each wakes for its own edge.
TEST(Deadlines, BothWaysWaitingAtOnceEachWake) {
  net::Loop loop;
  Pair p(loop);
  const std::string chunk(65536, 'z');
  while (::send(p.ours.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {
  }
  p.ours.setDeadline(net::after(2'000'000'000));
  std::optional<bool> readOk, writeOk;
  net::spawn(loop, [&]() -> net::Task<void> {
    auto r = co_await p.ours.waitReadable();
    readOk = bool(r);
  });
  net::spawn(loop, [&]() -> net::Task<void> {
    auto r = co_await p.ours.waitWritable();
    writeOk = bool(r);
  });
  const auto t0 = net::Clock::now();
  at(loop, t0 + 50ms, [&] { ASSERT_EQ(::send(p.theirs, "x", 1, 0), 1); });
  at(loop, t0 + 100ms, [&] {
    char sink[65536];
    while (::recv(p.theirs, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  });
  net::runLoop(loop);
  EXPECT_EQ(readOk, std::optional<bool>(true));
  EXPECT_EQ(writeOk, std::optional<bool>(true));
}

TEST(Deadlines, PassedDeadlineFailsAtOnceEvenWithDataWaiting) {
  net::Loop loop;
  Pair p(loop);
  ASSERT_EQ(::write(p.theirs, "x", 1), 1);
  for (int64_t span : {int64_t(0), int64_t(-1), INT64_MIN}) {
    p.ours.setReadDeadline(net::after(span));
    char buf[8];
    auto r = run(loop, p.ours.readSome(std::span<char>(buf)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, net::kTimeout);
    EXPECT_EQ(r.error().code, ETIMEDOUT);
  }
  // Moving the deadline out makes the same read succeed.
  p.ours.setReadDeadline(net::after(INT64_MAX));
  char buf[8];
  auto r = run(loop, p.ours.readSome(std::span<char>(buf)));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
}

TEST(Deadlines, PendingOperationFailsWhenItsDeadlinePasses) {
  net::Loop loop;
  Pair p(loop);
  auto start = net::Clock::now();  // before the deadline is taken from the clock
  p.ours.setReadDeadline(net::after(50'000'000));
  char buf[8];
  auto r = run(loop, p.ours.readSome(std::span<char>(buf)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, net::kTimeout);
  EXPECT_EQ(r.error().code, ETIMEDOUT);
  EXPECT_GE(net::Clock::now() - start, 50ms);

  // The write deadline is separate: a read deadline in the past leaves writes alone.
  auto w = run(loop, p.ours.writeAll(std::span<const char>("ab", 2)));
  EXPECT_TRUE(w);
  p.ours.setWriteDeadline(net::after(0));
  w = run(loop, p.ours.writeAll(std::span<const char>("ab", 2)));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().msg, net::kTimeout);
  EXPECT_EQ(w.error().code, ETIMEDOUT);
}

// The connections of one loop share its deadline queue, whose earliest bounds the wait: each
// must still fail at its own time, whether its deadline was set before or after a
// later one, moved later, or left behind by a connection that closed.
TEST(Deadlines, ConnectionsOfOneContextEachFailAtTheirOwnDeadline) {
  net::Loop loop;
  struct Case {
    int64_t firstMs, thenMs;  // thenMs < 0: the deadline is set once
    bool closeEarly;
  } cases[] = {
      {550, -1, false}, {100, -1, false}, {250, -1, false}, {50, 400, false}, {20, -1, true}};
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::optional<std::chrono::milliseconds>> failedAfter(std::size(cases));
  auto start = net::Clock::now();
  for (size_t i = 0; i < std::size(cases); ++i) {
    pairs.push_back(std::make_unique<Pair>(loop));
    net::Conn& conn = pairs.back()->ours;
    conn.setReadDeadline(net::after(cases[i].firstMs * 1'000'000));
    if (cases[i].thenMs >= 0) conn.setReadDeadline(net::after(cases[i].thenMs * 1'000'000));
    if (cases[i].closeEarly) {
      conn.close();
      continue;
    }
    net::spawn(loop, [&conn, &out = failedAfter[i], start]() -> net::Task<void> {
      char buf[8];
      auto r = co_await conn.readSome(std::span<char>(buf));
      if (!r && r.error().msg == net::kTimeout)
        out = std::chrono::duration_cast<std::chrono::milliseconds>(net::Clock::now() - start);
    });
  }
  net::runLoop(loop);  // returns once every read has ended and no deadline is left
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].closeEarly) continue;
    int64_t due = cases[i].thenMs >= 0 ? cases[i].thenMs : cases[i].firstMs;
    ASSERT_TRUE(failedAfter[i]) << "case " << i;
    EXPECT_GE(failedAfter[i]->count(), due) << "case " << i;
    EXPECT_LT(failedAfter[i]->count(), due + 1000) << "case " << i;
  }
  // In the order of their deadlines, 150 ms apart: none waited for a later one.
  std::vector<std::chrono::milliseconds> order;
  for (size_t i : {1, 2, 3, 0}) order.push_back(*failedAfter[i]);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) &&
              std::adjacent_find(order.begin(), order.end()) == order.end());
}

// A deadline moved while an operation waits takes effect at its new time, even when
// that time has already passed.
TEST(Deadlines, MovingADeadlineEarlierFailsThePendingOperation) {
  struct Case {
    const char* name;
    int64_t movedToNs;  // from an hour ahead, 20 ms into the wait
  } cases[] = {
      {"nearer", 50'000'000}, {"now", 0}, {"past", -1'000'000'000}, {"far past", INT64_MIN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::Loop loop;
    Pair p(loop);
    p.ours.setReadDeadline(net::after(3600'000'000'000));
    std::optional<base::Result<size_t>> got;
    net::spawn(loop, [&]() -> net::Task<void> {
      char buf[8];
      got = co_await p.ours.readSome(std::span<char>(buf));
    });
    at(loop, net::Clock::now() + 20ms, [&] { p.ours.setReadDeadline(net::after(c.movedToNs)); });
    net::runLoop(loop);
    ASSERT_TRUE(got) << "the read still waits";
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().msg, net::kTimeout);
  }
}

// Whatever a Conn held when another is moved into it is closed, whether or not its
// descriptor had joined the loop's set.
TEST(Conn, MoveAssignmentClosesWhatItReplaces) {
  for (bool registered : {false, true}) {
    SCOPED_TRACE(registered ? "registered" : "never registered");
    net::Loop loop;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    net::Conn conn(loop, fds[0], "a");
    if (registered) {  // a read that waits joins the set, and its deadline ends it
      conn.setReadDeadline(net::after(20'000'000));
      char buf[1];
      auto r = run(loop, conn.readSome(std::span<char>(buf)));
      EXPECT_FALSE(r);
    }
    Pair other(loop);
    conn = std::move(other.ours);
    char c;
    EXPECT_EQ(::read(fds[1], &c, 1), 0) << "the replaced descriptor is still open";
    EXPECT_TRUE(conn.isOpen());
    ::close(fds[1]);
  }
}

TEST(BufferedReader, BufferedBytesNeedNoSocketNorDeadline) {
  net::Loop loop;
  Pair p(loop);
  ASSERT_EQ(::write(p.theirs, "12:abcdef", 9), 9);
  net::BufferedReader reader(p.ours);
  auto first = run(loop, reader.peek());
  ASSERT_TRUE(first);
  ASSERT_EQ(*first, "12:abcdef");
  reader.consume(3);
  p.ours.setReadDeadline(net::after(0));
  std::string dst(6, '\0');
  auto got = run(loop, reader.readFull(dst));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 6u);
  EXPECT_EQ(dst, "abcdef");
  // Only now, with the buffer empty, does the passed deadline show.
  auto more = run(loop, reader.peek());
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().msg, net::kTimeout);
}

// The first read never waits, and what it found is what the reads after it see: bytes,
// the end, or a failure reported once, as the socket itself reports a reset once.
TEST(BufferedReader, FirstReadWithoutWaitingIsSeenByTheNextPeeks) {
  struct Peeked {
    const char* bytes;              // what a peek returns, or nullptr when it fails
    const char* failure = nullptr;  // its error then
  };
  const Peeked ended{"", nullptr}, timedOut{nullptr, net::kTimeout};
  struct Case {
    const char* name;
    std::function<void(Pair&)> before;
    bool filled;  // fillNow found something
    Peeked first, later;
  } cases[] = {
      {"bytes", [](Pair& p) { ASSERT_EQ(::write(p.theirs, "abc", 3), 3); }, true, {"abc"}, ended},
      {"end of stream", [](Pair& p) { ::shutdown(p.theirs, SHUT_WR); }, true, ended, ended},
      {"deadline passed", [](Pair& p) { p.ours.setReadDeadline(net::after(0)); }, true, timedOut,
       timedOut},
      // Our byte unread at their close: the kernel reports the reset to one read, and
      // the stream's end to those after it.
      {"reset",
       [](Pair& p) {
         ASSERT_EQ(::write(p.ours.fd(), "x", 1), 1);
         ::close(p.theirs);
         p.theirs = -1;
       },
       true,
       {nullptr, std::strerror(ECONNRESET)},
       ended},
      // Nothing held while nothing has come; what comes later is read as usual.
      {"nothing yet", [](Pair&) {}, false, {"late"}, ended},
  };
  auto expect = [](const base::Result<std::string_view>& got, const Peeked& want) {
    if (!want.bytes) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().msg, want.failure);
      return;
    }
    ASSERT_TRUE(got) << got.error().msg;
    EXPECT_EQ(*got, want.bytes);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::Loop loop;
    Pair p(loop);
    c.before(p);
    net::BufferedReader reader(p.ours);
    EXPECT_EQ(reader.fillNow(), c.filled);
    if (!c.filled) {
      EXPECT_EQ(reader.buffered(), 0u);
      EXPECT_FALSE(reader.holdsBuffer()) << "a client that sent nothing keeps a buffer";
      ASSERT_EQ(::write(p.theirs, "late", 4), 4);
    }
    auto first = run(loop, reader.peek());
    expect(first, c.first);
    if (first) reader.consume(first->size());
    if (p.theirs >= 0) ::shutdown(p.theirs, SHUT_WR);
    expect(run(loop, reader.peek()), c.later);
  }
}

TEST(BufferedReader, ReadFullStopsShortAtTheEndOfTheStream) {
  net::Loop loop;
  Pair p(loop);
  ASSERT_EQ(::write(p.theirs, "abc", 3), 3);
  ::shutdown(p.theirs, SHUT_WR);
  net::BufferedReader reader(p.ours);
  std::string dst(10, '\0');
  auto got = run(loop, reader.readFull(dst));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 3u);
  EXPECT_EQ(dst.substr(0, 3), "abc");
}

int intOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

void expectTcpOptions(int fd) {
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 9);
}

uint16_t localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

TEST(Workers, BudgetFollowsCoresAndDescriptors) {
  struct Case {
    unsigned cores;
    uint64_t limit;
    unsigned want;
    uint64_t reserved = 0;  // the service's own descriptors beside the workers'
  };
  const uint64_t per = net::kWorkerDescriptors;
  const Case cases[] = {
      {15, 16, 1},             // a tiny limit still runs one worker
      {1, 16, 1},              //
      {15, 8 * per * 10, 10},  // an eighth of the limit at most
      {15, 8 * per * 15, 15},  // exactly enough for every core
      {15, 8 * per * 15 - 1, 14},
      {4, 1 << 20, 4},  // never more than the cores
      {0, 1 << 20, 1},  // unknown cores: one
      {15, UINT64_MAX, 15},
      {15, 8 * (per * 15 + 20), 15, 20},  // the reserved ones within the same eighth
      {15, 8 * (per * 15 + 19), 14, 20},
      {15, 8 * per * 15, 10, 20},
      {15, 16, 1, 20},  // more reserved than the eighth: still one
      {15, 8 * per * 15, 15, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.cores << " cores, limit " << c.limit << ", reserved " << c.reserved);
    EXPECT_EQ(net::workerBudget(c.cores, c.limit, c.reserved), c.want);
  }
}

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool eventually(const std::function<bool()>& cond) {
  for (auto end = net::Clock::now() + 5s; net::Clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Connections are counted from their accept to their close, on every worker; once
// accepting stops, a listener of our own is closed, and one passed to us stays open for
// its holder, and connections already taken are served on.
TEST(Workers, StopAcceptingAndTheConnectionCount) {
  for (bool passed : {false, true}) {
    SCOPED_TRACE(passed ? "passed listener" : "our own listener");
    auto l = net::listenTcp("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().msg;
    const uint16_t port = localPort(*l);
    // Each connection is read to its end, then closed.
    auto serve = [](net::Loop& loop, const net::Accepted& a) {
      loop.spawn([](net::Conn c) -> net::Task<void> {
        char buf[64];
        for (;;) {
          auto n = co_await c.readSome(std::span<char>(buf));
          if (!n || *n == 0) break;
        }
      }(net::adopt(a, loop)));
    };
    auto ws = net::Workers::start(2, net::Listener{*l, passed}, serve);
    ASSERT_TRUE(ws) << ws.error().msg;
    using Readiness = net::Workers::Readiness;
    EXPECT_EQ((*ws)->readiness(), Readiness::Starting);
    (*ws)->startAccepting();
    EXPECT_TRUE(eventually([&] { return (*ws)->readiness() == Readiness::Serving; }));
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(connectLoopback(port));
    EXPECT_TRUE(eventually([&] { return (*ws)->connections() == 3; })) << (*ws)->connections();
    // Each worker counts its own accepts, in its loop.
    uint64_t accepted = 0;
    for (size_t i = 0; i < (*ws)->size(); ++i)
      accepted += (*ws)->loop(i).counters().accepted.value();
    EXPECT_EQ(accepted, 3u);

    (*ws)->stopAccepting();
    EXPECT_EQ((*ws)->readiness(), Readiness::Draining);
    int late = connectLoopback(port);
    if (passed) {
      EXPECT_EQ(::fcntl(*l, F_GETFD), FD_CLOEXEC) << "the passed listener was closed";
      EXPECT_GE(late, 0) << "the passed listener stopped listening";
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ((*ws)->connections(), 3u) << "a connection was accepted after the stop";
      ::close(*l);
    } else {
      EXPECT_LT(late, 0) << "our own listener is still open";
    }
    if (late >= 0) ::close(late);
    ::close(clients[0]);
    EXPECT_TRUE(eventually([&] { return (*ws)->connections() == 2; }));
    for (size_t i = 1; i < clients.size(); ++i) ::close(clients[i]);
    EXPECT_TRUE(eventually([&] { return (*ws)->connections() == 0; }));
  }
}

// Stopping takes every connection waiting in the queues of listeners of our own, however
// many wait, before it closes them: closed, they would reset them.
TEST(Workers, StopAcceptingTakesEveryConnectionWaiting) {
  constexpr int kWaiting = 600;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < kWaiting + 100) GTEST_SKIP() << "descriptor limit too low";
  auto l = net::listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().msg;
  std::atomic<int> served{0};
  auto ws = net::Workers::start(2, *l, [&](net::Loop&, const net::Accepted& a) {
    ++served;
    ::close(a.fd);
  });
  ASSERT_TRUE(ws) << ws.error().msg;
  std::vector<int> clients;
  for (int i = 0; i < kWaiting; ++i) {
    int fd = connectLoopback(localPort(*l));
    ASSERT_GE(fd, 0) << i;
    clients.push_back(fd);
  }
  const uint16_t port = localPort(*l);
  (*ws)->stopAccepting();
  EXPECT_EQ(served.load(), kWaiting);
  for (size_t i = 0; i < (*ws)->size(); ++i)
    EXPECT_EQ((*ws)->acceptState(i), net::AcceptState::Stopped) << i;
  int late = connectLoopback(port);
  EXPECT_LT(late, 0) << "a listener is still open";
  if (late >= 0) ::close(late);
  for (int fd : clients) ::close(fd);
}

// Every connection a worker takes is counted, whether it accepts or drains; one whose
// serving throws before its coroutine runs (an allocation, say) is a connection error.
TEST(Workers, EachConnectionTakenIsCountedAndOneThatCannotBeServedIsAnError) {
  constexpr int kClients = 10;
  for (const bool draining : {false, true}) {
    SCOPED_TRACE(draining ? "taken by the drain" : "taken while accepting");
    auto l = net::listenTcp("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().msg;
    std::atomic<int> served{0};
    auto ws = net::Workers::start(2, *l, [&](net::Loop&, const net::Accepted& a) {
      ::close(a.fd);
      if (++served % 2) throw std::bad_alloc();
    });
    ASSERT_TRUE(ws) << ws.error().msg;
    if (!draining) (*ws)->startAccepting();
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(connectLoopback(localPort(*l)));
    if (!draining) {
      EXPECT_TRUE(eventually([&] { return served.load() == kClients; }));
    }
    (*ws)->stopAccepting();
    EXPECT_EQ(served.load(), kClients);
    uint64_t accepted = 0, errors = 0;
    for (size_t i = 0; i < (*ws)->size(); ++i) {
      const metrics::Counters& c = (*ws)->loop(i).counters();
      accepted += c.accepted.value();
      errors += c.requests[size_t(metrics::Outcome::ConnectionError)].value();
    }
    EXPECT_EQ(accepted, uint64_t(kClients));
    EXPECT_EQ(errors, uint64_t(kClients / 2));
    for (int fd : clients) ::close(fd);
  }
}

// How many of this process's descriptors are open on /dev/null.
int devNullDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    char link[64] = {};
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (::readlink(path.c_str(), link, sizeof link - 1) > 0 && std::string(link) == "/dev/null")
      ++n;
  }
  return n;
}

// Workers destroyed with connections still open (a test's, a tool's, a failed start's)
// close them with their loops: nothing of a worker already gone is touched, and no
// descriptor is left behind. Here accepting is paused too (the passed listener shut
// down under the workers), so each close finds a leader to wake.
TEST(Workers, DestroyedWithConnectionsOpenTouchNothingGoneAndKeepNoDescriptor) {
  for (int trial = 0; trial < 8; ++trial) {
    SCOPED_TRACE(trial);
    auto l = net::listenTcp("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().msg;
    const uint16_t port = localPort(*l);
    const int before = devNullDescriptors();
    std::mutex mu;
    std::set<net::Loop*> loops;
    auto serve = [&](net::Loop& loop, const net::Accepted& a) {
      {
        std::lock_guard lock(mu);
        loops.insert(&loop);
      }
      loop.spawn([](net::Conn c) -> net::Task<void> {
        char buf[64];
        for (;;) {
          auto n = co_await c.readSome(std::span<char>(buf));
          if (!n || *n == 0) break;
        }
      }(net::adopt(a, loop)));
    };
    auto ws = net::Workers::start(2, net::Listener{*l, false}, serve);
    ASSERT_TRUE(ws) << ws.error().msg;
    (*ws)->startAccepting();
    std::vector<int> clients;
    auto both = [&] {
      std::lock_guard lock(mu);
      return loops.size() == 2;
    };
    for (int i = 0; i < 200 && !both(); ++i) {
      clients.push_back(connectLoopback(port));
      const size_t want = clients.size();
      ASSERT_TRUE(eventually([&] { return (*ws)->connections() == want; }));
    }
    ASSERT_TRUE(both()) << "one worker took every connection";
    // Every worker's listener shut down: each accept now fails alike, and the gate pauses.
    for (int fd = 0; fd < 4096; ++fd) {
      int listening = 0;
      socklen_t len = sizeof listening;
      if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening &&
          localPort(fd) == port)
        ::shutdown(fd, SHUT_RDWR);
    }
    std::this_thread::sleep_for(150ms);
    ws->reset();
    EXPECT_EQ(devNullDescriptors(), before) << "a spare was taken after its worker had gone";
    for (int fd : clients) ::close(fd);
    ::close(*l);
  }
}

// A listener the loop's set cannot watch would leave its worker deaf to every
// connection: the start fails instead, before any worker runs.
// How many sockets listen on the loopback port, in every process of this network
// namespace.
int listenersOn(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  int n = 0;
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) ++n;
  }
  return n;
}

// A stop takes every connection waiting in the queue of each worker's listener, however
// many there are (an accept per report of the listener is for serving, not for this),
// and then no listener of ours is left on the port.
TEST(Workers, StoppingTakesEveryQueuedConnectionAndClosesEveryListener) {
  auto l = net::listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().msg;
  const uint16_t port = localPort(*l);
  std::atomic<int> served{0};
  auto ws =
      net::Workers::start(3, net::Listener{*l, false}, [&](net::Loop&, const net::Accepted& a) {
        ++served;
        ::close(a.fd);
      });
  ASSERT_TRUE(ws) << ws.error().msg;
  EXPECT_EQ(listenersOn(port), 3);
  // Never told to accept: every connection waits in a queue, spread over the listeners.
  std::vector<int> clients;
  for (int i = 0; i < 60; ++i) {
    int c = connectLoopback(port);
    ASSERT_GE(c, 0) << i;
    clients.push_back(c);
  }
  (*ws)->stopAccepting();
  EXPECT_EQ(served.load(), 60);
  EXPECT_EQ(listenersOn(port), 0);
  EXPECT_LT(connectLoopback(port), 0);
  for (int c : clients) ::close(c);
}

TEST(Workers, AListenerThatCannotBeWatchedFailsTheStart) {
  int unpollable = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(unpollable, 0);
  for (bool passed : {false, true}) {
    auto ws = net::Workers::start(1, net::Listener{unpollable, passed},
                                  [](net::Loop&, const net::Accepted&) {});
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().msg, "cannot watch the listener: " + std::string(std::strerror(EPERM)));
  }
  ::close(unpollable);
}

// A worker that cannot watch the listener when told to accept (here, the passed
// descriptor is for a while one no set can watch) tries again, and then serves.
TEST(Workers, AListenerRefusedAtAJoinIsWatchedOnceItCanBe) {
  auto l = net::listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().msg;
  std::atomic<int> served{0};
  auto ws =
      net::Workers::start(2, net::Listener{*l, true}, [&](net::Loop&, const net::Accepted& a) {
        ++served;
        ::close(a.fd);
      });
  ASSERT_TRUE(ws) << ws.error().msg;
  const int listener = ::dup(*l);
  const int unpollable = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(::dup2(unpollable, *l), 0);
  (*ws)->startAccepting();
  std::this_thread::sleep_for(250ms);  // past more than one retry
  ASSERT_GE(::dup2(listener, *l), 0);
  int c = connectLoopback(localPort(*l));
  EXPECT_TRUE(eventually([&] { return served.load() == 1; })) << served.load();
  ::close(c);
  (*ws)->stopAccepting();
  ws->reset();
  ::close(listener);
  ::close(unpollable);
  ::close(*l);
}

// A worker whose listener its set refuses serves nothing of its share: the service is
// not ready while it is so (the health check's 503), and is once it watches again.
TEST(Workers, NotServingWhileAWorkerCannotWatchItsListener) {
  auto l = net::listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().msg;
  auto ws = net::Workers::start(1, net::Listener{*l, true},
                                [&](net::Loop&, const net::Accepted& a) { ::close(a.fd); });
  ASSERT_TRUE(ws) << ws.error().msg;
  const int listener = ::dup(*l);
  const int unpollable = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(::dup2(unpollable, *l), 0);
  (*ws)->startAccepting();
  EXPECT_TRUE(eventually([&] { return (*ws)->acceptState(0) == net::AcceptState::Rejoining; }));
  EXPECT_NE((*ws)->readiness(), net::Workers::Readiness::Serving);
  EXPECT_EQ((*ws)->loop(0).counters().acceptPauses[size_t(metrics::PauseCause::Watch)].value(), 1u);
  ASSERT_GE(::dup2(listener, *l), 0);
  EXPECT_TRUE(eventually([&] { return (*ws)->acceptState(0) == net::AcceptState::Listening; }));
  EXPECT_EQ((*ws)->readiness(), net::Workers::Readiness::Serving);
  (*ws)->stopAccepting();
  ws->reset();
  ::close(listener);
  ::close(unpollable);
  ::close(*l);
}

TEST(Sockets, AcceptedAndDialledConnectionsCarryTheTcpOptions) {
  auto l = net::listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().msg;
  EXPECT_EQ(intOption(*l, SOL_SOCKET, SO_REUSEADDR), 1);
  const std::string addr = "127.0.0.1:" + std::to_string(localPort(*l));

  net::Loop loop;
  auto dialled = run(loop, net::dial(loop, "tcp", addr, 1'000'000'000));
  ASSERT_TRUE(dialled) << dialled.error().msg;
  expectTcpOptions(dialled->fd());

  auto taken = net::acceptOne(*l);
  ASSERT_TRUE(taken) << taken.error().msg;
  net::Conn accepted = net::adopt(*taken, loop);
  expectTcpOptions(accepted.fd());
  EXPECT_EQ(accepted.remote().rfind("127.0.0.1:", 0), 0u) << accepted.remote();

  // An accepted connection joins the loop's set only when it must wait: a read with
  // nothing there yet waits for the bytes, and then a deadline ends a wait.
  at(loop, net::Clock::now() + 30ms, [&] { ASSERT_EQ(::write(dialled->fd(), "hi", 2), 2); });
  char buf[8];
  auto got = run(loop, accepted.readSome(std::span<char>(buf)));
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(std::string_view(buf, *got), "hi");
  accepted.setReadDeadline(net::after(30'000'000));
  auto none = run(loop, accepted.readSome(std::span<char>(buf)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg, net::kTimeout);
  ::close(*l);
}

// A worker's own listener is made like the first, on its address, so that what it
// accepts inherits the same options; a second service cannot join them.
TEST(Sockets, AListenerPerWorkerIsLikeTheFirstAndNoOtherJoins) {
  auto l = net::listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().msg;
  auto also = net::listenAlso(*l);
  ASSERT_TRUE(also) << also.error().msg;
  EXPECT_EQ(localPort(*also), localPort(*l));
  EXPECT_EQ(intOption(*also, SOL_SOCKET, SO_REUSEPORT), 1);
  EXPECT_NE(::fcntl(*also, F_GETFL) & O_NONBLOCK, 0);
  expectTcpOptions(*also);
  ASSERT_EQ(::fcntl(*l, F_SETFL, ::fcntl(*l, F_GETFL) | O_NONBLOCK), 0);
  int c = connectLoopback(localPort(*l));
  ASSERT_GE(c, 0);
  std::optional<net::Accepted> taken;  // from whichever listener the kernel chose
  for (int i = 0; i < 200 && !taken; ++i) {
    for (int fd : {*l, *also}) {
      auto a = net::acceptOne(fd);
      if (a) {
        taken = *a;
        break;
      }
    }
    if (!taken) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(taken);
  expectTcpOptions(taken->fd);
  ::close(taken->fd);
  ::close(c);
  // Another service on the same address fails as a plain listener would.
  auto second = net::listenTcp("127.0.0.1:" + std::to_string(localPort(*l)));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().msg, std::strerror(EADDRINUSE));
  ::close(*also);
  ::close(*l);
}

// A listener's queue holds as many as the system allows; held off, it keeps what waits
// and takes no more.
TEST(Sockets, AListenerQueueIsTheSystemsLongestAndCanBeHeldOff) {
  auto l = net::listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().msg;
  tcp_info info{};
  socklen_t len = sizeof info;
  ASSERT_EQ(::getsockopt(*l, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  std::ifstream somaxconn("/proc/sys/net/core/somaxconn");
  uint32_t most = 0;
  if (somaxconn >> most) {
    EXPECT_EQ(info.tcpi_sacked, most) << "a listener's backlog";
  }

  std::vector<int> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(connectLoopback(localPort(*l)));
  EXPECT_EQ(net::queuedConnections(*l), 3u);
  net::holdOffNewConnections(*l);
  EXPECT_EQ(net::queuedConnections(*l), 3u);
  int late = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(localPort(*l));
  EXPECT_NE(::connect(late, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  pollfd p{late, POLLOUT, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "a connection joined the queue held off";
  EXPECT_EQ(net::queuedConnections(*l), 3u);
  ::close(late);
  for (int fd : waiting) ::close(fd);
  ::close(*l);
  EXPECT_EQ(net::queuedConnections(-1), std::nullopt);
}

TEST(Sockets, DualStackListenerServesBothFamilies) {
  auto l = net::listenTcp(":0");
  ASSERT_TRUE(l) << l.error().msg;
  const std::string port = std::to_string(localPort(*l));
  net::Loop loop;
  for (std::string host : {"127.0.0.1", "[::1]"}) {
    auto d = run(loop, net::dial(loop, "tcp", host + ":" + port, 1'000'000'000));
    ASSERT_TRUE(d) << host << ": " << d.error().msg;
    auto taken = net::acceptOne(*l);
    ASSERT_TRUE(taken);
    net::Conn a = net::adopt(*taken, loop);
    // An IPv4 client arrives IPv4-mapped on the dual-stack socket: logged dotted, and
    // matched as the IPv4 address it is.
    EXPECT_EQ(a.remote().rfind(host == "[::1]" ? "[::1]:" : "127.0.0.1:", 0), 0u) << a.remote();
    EXPECT_EQ(a.peerIP(), base::parseIP(host == "[::1]" ? "::1" : "127.0.0.1"));
  }
  ::close(*l);
}

// A Unix listener whose accept queue is full: listen(0) queues one connection.
struct FullUnixListener {
  int fd = -1;
  std::vector<int> queued;
  std::string address;
  FullUnixListener() {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    address = "@qg-net-full-" + std::to_string(::getpid());
    std::memcpy(sa.sun_path + 1, address.data() + 1, address.size() - 1);
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + address.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
    EXPECT_EQ(::listen(fd, 0), 0);
    for (int i = 0; i < 16; ++i) {
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        EXPECT_EQ(errno, EAGAIN);
        ::close(c);
        break;
      }
      queued.push_back(c);
    }
  }
  ~FullUnixListener() {
    for (int c : queued) ::close(c);
    ::close(fd);
  }
};

TEST(Dial, Failures) {
  net::Loop loop;
  FullUnixListener full;
  struct Case {
    std::string network, address;
    int64_t timeout;
    std::string err;
  } cases[] = {
      {"tcp", "127.0.0.1:1", -1, "i/o timeout"},
      {"tcp", "127.0.0.1", 0, "address 127.0.0.1: missing port in address"},
      {"unix", "/nonexistent/dir/s.sock", 0, "No such file or directory"},
      {"unix", "/tmp/" + std::string(102, 'a'), 0, "No such file or directory"},
      {"unix", "/tmp/" + std::string(103, 'a'), 0, "unix socket address longer than 107 bytes"},
      {"unix", "@" + std::string(107, 'a'), 0, "Connection refused"},  // fits: nobody there
      {"unix", "@" + std::string(108, 'a'), 0, "unix socket address longer than 107 bytes"},
      {"unix", full.address, 1'000'000'000, "Resource temporarily unavailable"},
  };
  for (const Case& c : cases) {
    auto d = run(loop, net::dial(loop, c.network, c.address, c.timeout));
    ASSERT_FALSE(d) << c.address;
    EXPECT_EQ(d.error().msg, c.err) << c.address;
  }
}

// A listener whose accept queue is full drops the SYN, so the connect waits until the
// dial's deadline ends it: a time-out, which dial tells by its code, not its text.
TEST(Dial, ADeadlineEndsAConnectWithATimeOut) {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(l, 0), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(localPort(l));
  std::vector<int> queued;
  for (int i = 0; i < 2; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(localPort(l));
    ::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to);
    queued.push_back(c);
  }
  ::usleep(50'000);  // the queued handshakes complete
  net::Loop loop;
  auto d = run(loop, net::dial(loop, "tcp", addr, 200'000'000));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().msg, net::kTimeout);
  EXPECT_EQ(d.error().code, ETIMEDOUT);
  for (int c : queued) ::close(c);
  ::close(l);
}

// A TCP listener on loopback whose accept queue is full, so that a connect's SYN is
// dropped and its handshake goes on until a deadline ends it.
struct FullTcpListener {
  int fd = -1;
  std::vector<int> queued;
  std::string address;
  FullTcpListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd, 0), 0);
    sa.sin_port = htons(localPort(fd));
    for (int i = 0; i < 2; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      queued.push_back(c);
    }
    ::usleep(50'000);  // the queued handshakes complete
    address = "127.0.0.1:" + std::to_string(localPort(fd));
  }
  ~FullTcpListener() {
    for (int c : queued) ::close(c);
    ::close(fd);
  }
};

// Dialling with the first write: the write tells whether the handshake has ended, and
// each failure is put down to the step it belongs to, whatever the write's deadline.
TEST(Dial, TheFirstWriteGoesAsTheConnectEnds) {
  auto l = net::listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().msg;
  const std::string listening = "127.0.0.1:" + std::to_string(localPort(*l));
  int dead = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // bound, never listening
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string refused = "127.0.0.1:" + std::to_string(localPort(dead));
  FullTcpListener full;
  const std::string small = "head", big(8 << 20, 'b');  // big: beyond the socket buffers
  const struct Case {
    const char* name;
    std::string address;
    const std::string* body;
    int64_t writeTimeout;
    bool ok;
    net::DialStep failedAt;
    std::string err;
  } cases[] = {
      {"listening", listening, &small, 50'000'000, true, {}, ""},
      {"listening, the write longer than the buffers",
       listening,
       &big,
       2'000'000'000,
       true,
       {},
       ""},
      {"listening, no time to write", listening, &small, 0, false, net::DialStep::Write,
       net::kTimeout},
      {"refused", refused, &small, 1'000'000'000, false, net::DialStep::Connect,
       std::strerror(ECONNREFUSED)},
      {"refused, no time to write", refused, &small, 0, false, net::DialStep::Connect,
       std::strerror(ECONNREFUSED)},
      {"handshake never ends", full.address, &small, 1'000'000'000, false, net::DialStep::Connect,
       net::kTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::Loop loop;
    std::string got;
    std::thread reader;
    if (c.ok) {
      // The accepted end reads what came until our side closes.
      reader = std::thread([&] {
        int fd = ::accept4(*l, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fd, 0);
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
        ::close(fd);
      });
    }
    net::DialStep failedAt = net::DialStep::Connect;
    auto d = run(loop, net::dial(loop, "tcp", c.address, 200'000'000,
                                 {std::span<const char>(*c.body), {}, c.writeTimeout}, failedAt));
    EXPECT_EQ(bool(d), c.ok) << (d ? "" : d.error().msg);
    if (d) {
      // Set from the write's time-out (and then passed: the loop ran until it had).
      EXPECT_NE(d->writeDeadline(), net::Clock::time_point::max());
      d->close();
    } else {
      EXPECT_EQ(failedAt, c.failedAt);
      EXPECT_EQ(d.error().msg, c.err);
    }
    if (reader.joinable()) reader.join();
    if (c.ok) {
      EXPECT_EQ(got.size(), c.body->size());
    }
  }
  ::close(dead);
  ::close(*l);
}

TEST(Dial, AbstractUnixSocket) {
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string name = "qg-net-test-" + std::to_string(::getpid());
  std::memcpy(sa.sun_path + 1, name.data(), name.size());
  socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(::listen(l, 4), 0);
  net::Loop loop;
  auto d = run(loop, net::dial(loop, "unix", "@" + name, 1'000'000'000));
  EXPECT_TRUE(d) << d.error().msg;
  ::close(l);
}

// The relay copies the answer to its end, and no further: where the sender's end comes
// with its last bytes, a short read after it is the last, and the rest of a long answer
// still comes whole; a reset after a short answer is a failure of the answering side,
// not an end. The answer may also have come before the relay begins.
TEST(Relay, TheAnswerEndsWhereItsSenderEndedIt) {
  enum class End { Close, HalfClose, Reset };
  const struct Case {
    const char* name;
    size_t first, second;  // bytes sent, then after a pause (none when 0)
    End end;
    bool beforeRelay;  // all sent, and ended, before the relay begins
    bool ok;
    bool urgent = false;  // the first part's last byte sent as urgent data
  } cases[] = {
      {"an urgent byte mid-answer, closed before the relay", 700, 300, End::Close, true, true,
       true},
      {"short, closed with it", 1024, 0, End::Close, false, true},
      {"short, closed before the relay", 1024, 0, End::Close, true, true},
      {"short, in two parts", 700, 300, End::Close, false, true},
      {"short, half-closed", 1024, 0, End::HalfClose, false, true},
      {"a buffer and a byte, closed with it", (16 << 10) + 1, 0, End::Close, true, true},
      {"long, closed with it", 200 << 10, 0, End::Close, false, true},
      {"short, then reset", 1024, 0, End::Reset, true, false},
  };
  auto l = net::listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().msg;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::Loop loop;
    auto d = run(
        loop, net::dial(loop, "tcp", "127.0.0.1:" + std::to_string(localPort(*l)), 1'000'000'000));
    ASSERT_TRUE(d) << d.error().msg;
    int sender = ::accept4(*l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(sender, 0);
    std::string answer(c.first + c.second, 'a');
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = char('a' + i % 26);
    auto send = [&, sender] {
      ASSERT_TRUE(::send(sender, answer.data(), c.first, c.urgent ? MSG_OOB : 0) ==
                  ssize_t(c.first));
      if (c.second) {
        std::this_thread::sleep_for(30ms);
        ASSERT_TRUE(::send(sender, answer.data() + c.first, c.second, 0) == ssize_t(c.second));
      }
      if (c.end == End::HalfClose) {
        ::shutdown(sender, SHUT_WR);
        return;
      }
      if (c.end == End::Reset) {
        linger hard{1, 0};
        ::setsockopt(sender, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      }
      ::close(sender);
    };
    std::thread sending;
    if (c.beforeRelay) {
      send();
      std::this_thread::sleep_for(20ms);  // come and reported before the relay begins
    } else {
      sending = std::thread([&] {
        std::this_thread::sleep_for(20ms);  // the relay waits by then
        send();
      });
    }
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    net::Conn to(loop, fds[0], "client");
    std::string got;
    std::thread receiving([&, fd = fds[1]] {
      char buf[65536];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 5000);
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, size_t(n));
        if (n == 0 || (n < 0 && errno != EAGAIN)) return;
      }
    });
    net::Relayed report;
    report.failedOn = net::RelaySide::To;
    auto relayed = run(loop, net::relay(*d, to, &report));
    to.close();
    receiving.join();
    if (sending.joinable()) sending.join();
    if (c.end == End::HalfClose) ::close(sender);
    EXPECT_EQ(bool(relayed), c.ok) << (relayed ? "" : relayed.error().msg);
    if (c.urgent) answer.erase(c.first - 1, 1);  // not inline: never read
    if (c.ok) {
      EXPECT_EQ(got.size(), answer.size());
      EXPECT_TRUE(got == answer);
    } else {
      EXPECT_EQ(report.failedOn, net::RelaySide::From);
      EXPECT_EQ(relayed.error().msg, std::strerror(ECONNRESET));
    }
    ::close(fds[1]);
  }
  ::close(*l);
}

// A socket joins the loop's set for the way it first waits on, and the other way is
// added when it first waits on that: each wait still ends, whichever came first.
// Every socket's close tells its loop's owner, once per descriptor: a close, a
// destructor, a move assignment over an open one; a moved-from one tells nothing.
TEST(Conn, EachCloseTellsTheLoopsOwnerOnce) {
  struct Counting final : net::Descriptors {
    int count = 0;
    void freed() noexcept override { ++count; }
    bool releaseReserve() noexcept override { return false; }
  } owner;
  net::Loop loop;
  loop.setDescriptors(&owner);
  int sv[2], more[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, more), 0);
  {
    net::Conn a(loop, sv[0], "a"), b(loop, sv[1], "b");
    a.close();
    EXPECT_EQ(owner.count, 1);
    a.close();
    EXPECT_EQ(owner.count, 1);
    net::Conn c(loop, more[0], "c");
    b = std::move(c);
    EXPECT_EQ(owner.count, 2);
    net::Conn d(std::move(b));
    EXPECT_EQ(owner.count, 2);
    ::close(more[1]);
  }
  EXPECT_EQ(owner.count, 3);
}

TEST(Conn, EachWayWaitsWhicheverJoinedFirst) {
  for (bool readFirst : {true, false}) {
    SCOPED_TRACE(readFirst ? "a read waited first" : "a write waited first");
    net::Loop loop;
    Pair p(loop);
    ASSERT_EQ(::fcntl(p.theirs, F_SETFL, ::fcntl(p.theirs, F_GETFL) & ~O_NONBLOCK), 0);
    const std::string big(4 << 20, 'b');  // far beyond what the socket buffers hold
    std::thread peer([&, fd = p.theirs] {
      std::this_thread::sleep_for(20ms);  // each wait below has begun by then
      if (readFirst) {
        ASSERT_EQ(::write(fd, "x", 1), 1);
      }
      std::this_thread::sleep_for(20ms);
      std::vector<char> sink(64 << 10);
      for (size_t got = 0; got < big.size();) {
        ssize_t n = ::read(fd, sink.data(), sink.size());
        ASSERT_GT(n, 0);
        got += size_t(n);
      }
      ASSERT_EQ(::write(fd, "y", 1), 1);
    });
    std::string read;
    std::optional<base::Error> failed;
    p.ours.setDeadline(net::after(10'000'000'000));  // what misses a report fails
    net::spawn(loop, [&]() -> net::Task<void> {
      char buf[8];
      if (readFirst) {
        auto n = co_await p.ours.readSome(std::span<char>(buf));
        if (!n) failed = n.error();
        if (n) read.append(buf, *n);
      }
      auto w = co_await p.ours.writeAll(std::span<const char>(big));
      if (!w) failed = w.error();
      auto n = co_await p.ours.readSome(std::span<char>(buf));
      if (!n) failed = n.error();
      if (n) read.append(buf, *n);
      p.ours.setDeadline(net::Clock::time_point::max());  // which would hold the loop
    });
    net::runLoop(loop);
    p.ours.close();  // a peer still reading, the write having failed, reads the end
    peer.join();
    EXPECT_FALSE(failed) << failed->msg;
    EXPECT_EQ(read, readFirst ? "xy" : "y");
  }
}

// What the close of a connection must know, from one look: bytes the peer sent that
// were not read (however they were read, and whether its FIN came), bytes of ours still
// held, a reset. Over TCP, where the look is TCP_INFO, and a Unix socket.
TEST(Conn, EndingTellsWhatTheKernelStillHolds) {
  enum class Take { Some, Try, Waited, Drop };
  // Urgent: an urgent byte amid what is sent; UrgentLast: after it, not yet read past.
  // ResetWritten: a reset whose error our write then took; BothFins: ours, then theirs.
  enum class Then { Nothing, Fin, Reset, ResetWritten, BothFins, Urgent, UrgentLast };
  struct Case {
    const char* name;
    size_t sent;  // by the peer
    size_t taken;
    Take how;
    Then then;
    bool fill;  // we write until the peer's buffers are full
    net::Conn::Ending want;
  } cases[] = {
      {"nothing", 0, 0, Take::Some, Then::Nothing, false, {}},
      {"all read", 300, 300, Take::Some, Then::Nothing, false, {}},
      {"all read by a try", 300, 300, Take::Try, Then::Nothing, false, {}},
      {"part read", 300, 200, Take::Some, Then::Nothing, false, {0, true, false}},
      {"all dropped", 9000, 0, Take::Drop, Then::Nothing, false, {}},
      {"all read, then the FIN", 300, 300, Take::Some, Then::Fin, false, {}},
      {"part read, then the FIN", 300, 100, Take::Some, Then::Fin, false, {0, true, false}},
      {"the FIN alone", 0, 0, Take::Some, Then::Fin, false, {}},
      {"ours not yet taken", 0, 0, Take::Some, Then::Nothing, true, {0, false, true}},
      {"reset", 0, 0, Take::Some, Then::Reset, false, {ECONNRESET, false, false}},
      // Closed, with nothing to tell and nothing left to keep for the peer.
      {"reset, its error taken by a write", 0, 0, Take::Some, Then::ResetWritten, false, {}},
      {"our FIN, then theirs", 50, 0, Take::Some, Then::BothFins, false, {}},
      // Read, the urgent byte is skipped, never handed to us.
      {"all read past an urgent byte", 300, 300, Take::Some, Then::Urgent, false, {}},
      {"all read up to an urgent byte",
       300,
       300,
       Take::Some,
       Then::UrgentLast,
       false,
       {0, true, false}},
      // A count the reads missed would cost a call here, not a wrong answer: the rows
      // check the answers, bench/syscalls the calls.
      {"all read by a read that waited", 300, 300, Take::Waited, Then::Nothing, false, {}},
  };
  auto l = net::listenTcp("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().msg;
  for (bool tcp : {true, false}) {
    for (const Case& c : cases) {
      // A Unix peer's close is an end, and it has no urgent data.
      if (!tcp && c.then != Then::Nothing && c.then != Then::Fin) continue;
      SCOPED_TRACE(testing::Message() << (tcp ? "TCP: " : "Unix: ") << c.name);
      net::Loop loop;
      net::Conn ours;
      int theirs = -1;
      if (tcp) {
        theirs = connectLoopback(localPort(*l));
        ASSERT_GE(theirs, 0);
        auto taken = net::acceptOne(*l);
        ASSERT_TRUE(taken) << taken.error().msg;
        ours = net::adopt(*taken, loop);
      } else {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        ours = net::Conn(loop, fds[0], "pair");
        theirs = fds[1];
      }
      const std::string bytes(c.sent, 's');
      if (c.then == Then::Urgent) {
        ASSERT_EQ(::send(theirs, bytes.data(), 100, 0), 100);
        ASSERT_EQ(::send(theirs, "u", 1, MSG_OOB), 1);
        ASSERT_EQ(::send(theirs, bytes.data(), c.sent - 100, 0), ssize_t(c.sent - 100));
      } else if (c.how == Take::Waited) {
        at(loop, net::Clock::now() + 10ms,
           [&] { ASSERT_EQ(::send(theirs, bytes.data(), bytes.size(), 0), ssize_t(c.sent)); });
      } else if (c.sent) {
        ASSERT_EQ(::send(theirs, bytes.data(), bytes.size(), 0), ssize_t(c.sent));
      }
      if (c.then == Then::UrgentLast) {
        ASSERT_EQ(::send(theirs, "u", 1, MSG_OOB), 1);
      }
      std::this_thread::sleep_for(5ms);  // delivered on loopback long before
      std::vector<char> buf(c.taken);
      for (size_t got = 0; got < c.taken;) {
        std::span<char> rest(buf.data() + got, c.taken - got);
        if (c.how == Take::Try) {
          auto n = ours.tryRead(rest);
          ASSERT_TRUE(n && *n && **n > 0);
          got += **n;
        } else {
          auto n = run(loop, ours.readSome(rest));
          ASSERT_TRUE(n && *n > 0);
          got += *n;
        }
      }
      if (c.how == Take::Drop) ours.dropWaiting();
      if (c.fill) {
        const std::string chunk(64 << 10, 'o');
        for (int i = 0; i < 1000; ++i) {
          auto n = ours.tryWrite(std::span<const char>(chunk), {});
          ASSERT_TRUE(n) << n.error().msg;
          if (*n == 0) break;
        }
      }
      if (c.then == Then::Fin) ::shutdown(theirs, SHUT_WR);
      if (c.then == Then::Reset || c.then == Then::ResetWritten) {
        linger hard{1, 0};
        ASSERT_EQ(::setsockopt(theirs, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
        ::close(theirs);
        theirs = -1;
      }
      if (c.then == Then::ResetWritten) {
        std::this_thread::sleep_for(5ms);
        auto n = ours.tryWrite(std::span<const char>("x", 1), {});
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().code, ECONNRESET);
      }
      if (c.then == Then::BothFins) {
        ours.shutdownSend();
        std::this_thread::sleep_for(5ms);
        ::shutdown(theirs, SHUT_WR);
      }
      std::this_thread::sleep_for(5ms);
      const net::Conn::Ending e = ours.ending();
      EXPECT_EQ(e.error, c.want.error);
      EXPECT_EQ(e.unread, c.want.unread);
      EXPECT_EQ(e.unsent, c.want.unsent);
      if (theirs >= 0) ::close(theirs);
    }
  }
  ::close(*l);
}

}  // namespace
