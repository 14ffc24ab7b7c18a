// Host-name lookups of the upstream against a resolver that never answers.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Puts a file with `content` over `target`, seen only in this mount namespace.
std::string bindFile(const std::string& target, const std::string& content) {
  char path[] = "/tmp/qg-etc-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return errnoText("mkstemp");
  bool written = ::write(fd, content.data(), content.size()) == ssize_t(content.size());
  ::close(fd);
  int mounted = written ? ::mount(path, target.c_str(), nullptr, MS_BIND, nullptr) : -1;
  std::string err = mounted == 0 ? "" : errnoText("bind " + target);
  ::unlink(path);
  return err;
}

// Runs `body` on a thread of its own, in namespaces of its own that everything it starts
// shares: a network namespace whose loopback has a UDP socket bound to 127.0.0.1:53 (passed
// to `body`, which may serve DNS on it; unread, it is a resolver that answers nothing), a
// resolv.conf naming only that one (with `options`), a hosts file that knows only
// localhost, and a host name without a domain to search. Returns why it could not, or "".
std::string withResolver(const std::string& options, const std::function<void(int dns)>& body,
                         const std::string& services = "") {
  std::string why;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS) != 0) {
      why = errnoText("unshare");
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = errnoText("mount --make-rprivate /");
      return;
    }
    int named = ::sethostname("qg", 2);  // a nicety: the lookups do not need it
    (void)named;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    bool up = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    if (!up) {
      why = errnoText("loopback up");
      return;
    }
    int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(dns, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      why = errnoText("bind 127.0.0.1:53");
      ::close(dns);
      return;
    }
    why = bindFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions " + options + "\n");
    if (why.empty()) why = bindFile("/etc/hosts", "127.0.0.1 localhost\n");
    if (why.empty() && !services.empty()) why = bindFile("/etc/services", services);
    if (why.empty()) body(dns);
    ::close(dns);
  }).join();
  return why;
}

// The same with a resolver that reads nothing and answers nothing.
std::string withSilentResolver(const std::string& options, const std::function<void()>& body,
                               const std::string& services = "") {
  return withResolver(
      options, [&](int) { body(); }, services);
}

// A DNS server on a bound UDP socket that loses every query that comes in the first
// `deaf` after its first one (that one too), then answers each at once: a query for
// an IPv4 address with 127.0.0.1, any other with no records.
class ForgetfulDns {
 public:
  ForgetfulDns(int fd, Clock::duration deaf) : fd_(fd), deaf_(deaf), thread_([this] { serve(); }) {}
  ~ForgetfulDns() {
    stop_ = true;
    thread_.join();
  }
  ForgetfulDns(const ForgetfulDns&) = delete;
  // When the first query came, waiting for it up to `timeout`.
  std::optional<Clock::time_point> firstQuery(Ms timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return first_.has_value(); });
    return first_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      unsigned char query[512];
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      ssize_t n =
          ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 12) continue;
      auto now = Clock::now();
      {
        std::lock_guard lock(mu_);
        if (!first_) {
          first_ = now;
          cv_.notify_all();
        }
        if (now < *first_ + deaf_) continue;
      }
      // The question: its name's labels up to the empty one, then its type and class.
      size_t at = 12;
      while (at < size_t(n) && query[at] != 0) at += query[at] + 1;
      if (at + 5 > size_t(n)) continue;
      const bool ipv4 = query[at + 1] == 0 && query[at + 2] == 1;
      std::string answer(reinterpret_cast<const char*>(query), at + 5);
      answer[2] = char(0x80 | (query[2] & 0x01));  // a response, recursion as asked
      answer[3] = char(0x80);                      // recursion available, no error
      const char counts[8] = {0, 1, 0, char(ipv4), 0, 0, 0, 0};
      answer.replace(4, 8, counts, 8);
      if (ipv4) {
        // The question's name, IN A, no caching, 127.0.0.1.
        const char record[] = {char(0xc0), 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 127, 0, 0, 1};
        answer.append(record, sizeof record);
      }
      ssize_t sent = ::sendto(fd_, answer.data(), answer.size(), 0,
                              reinterpret_cast<const sockaddr*>(&from), fromLen);
      (void)sent;  // a lost answer is the client's to retry
    }
  }

  const int fd_;
  const Clock::duration deaf_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> first_;
  std::thread thread_;  // last: it starts with everything above in place
};

const std::string kDialFailed = response("502 Bad Gateway", "upstream connect failed\n");

TEST(Lookup, TheDialTimeoutCutsItShortAndLookupsRunSideBySide) {
  // The resolver gives up after a second. One lookup at a time (as on a single
  // resolver thread) would answer the fourth client only after four.
  struct Case {
    std::string name, dialTimeout;
    int clients;
    std::string err;
    Ms atLeast, atMost;
  };
  const Case cases[] = {
      {"one lookup meets its deadline", "400ms", 1, "i/o timeout", 390ms, 750ms},
      {"concurrent lookups each meet theirs", "400ms", 4, "i/o timeout", 390ms, 750ms},
      {"no limit of ours: the resolver's own time-out ends it", "0", 1,
       R"(lookup upstream\.invalid: .+)", 900ms, 1800ms},
      {"no limit of ours, concurrent lookups side by side", "0", 4,
       R"(lookup upstream\.invalid: .+)", 900ms, 1800ms},
  };
  std::string skip = withSilentResolver("timeout:1 attempts:1", [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // One worker, so that every lookup comes from the same loop.
      Service svc({{"TARGET_ADDRESS", "upstream.invalid:80"}, {"DIAL_TIMEOUT", c.dialTimeout}},
                  ChildOptions{.env = {}, .fileLimit = 0, .oneCpu = true});
      ASSERT_TRUE(svc.started());
      size_t before = svc.child().lineCount();
      std::vector<Reply> replies(c.clients);
      std::vector<Ms> took(c.clients);
      std::vector<std::thread> clients;
      for (int i = 0; i < c.clients; ++i)
        clients.emplace_back([&, i] {
          auto start = Clock::now();
          replies[i] = exchange(svc.port(), goodRequest());
          took[i] = std::chrono::duration_cast<Ms>(Clock::now() - start);
        });
      for (auto& t : clients) t.join();
      for (int i = 0; i < c.clients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_EQ(replies[i].bytes, kDialFailed);
        EXPECT_GE(took[i], c.atLeast);
        EXPECT_LE(took[i], c.atMost);
      }
      const std::regex want("upstream dial error target=tcp:upstream\\.invalid:80 err=" + c.err);
      // The log is read apart from the replies: wait for the last line.
      ASSERT_TRUE(svc.child().waitLine("upstream dial error", 10s, before + c.clients - 1));
      auto lines = svc.child().lines();
      std::string log;
      for (const auto& line : lines) log += line + "\n";
      ASSERT_EQ(lines.size(), before + c.clients) << log;
      for (size_t i = before; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], want)) << lines[i];
    }
  });
  if (!skip.empty()) GTEST_SKIP() << "no namespaces of our own here: " << skip;
}

TEST(Lookup, ANamedPortIsReadFromTheServicesFileOnce) {
  // The service's name leaves the services file after the first request; the second
  // still finds the port.
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    std::string skip = withSilentResolver(
        "timeout:1 attempts:1",
        [&] {
          Upstream up;
          std::string port = up.address().substr(up.address().rfind(':') + 1);
          int fd = ::open("/etc/services", O_WRONLY | O_TRUNC | O_CLOEXEC);
          ASSERT_GE(fd, 0);
          std::string entry = "qg-upstream " + port + "/tcp\n";
          ASSERT_EQ(::write(fd, entry.data(), entry.size()), ssize_t(entry.size()));
          Service svc({{"TARGET_ADDRESS", host + ":qg-upstream"}});
          EXPECT_EQ(exchange(svc.port(), goodRequest()).bytes, "Status: 200 OK\r\n\r\nok");
          ASSERT_EQ(::ftruncate(fd, 0), 0);
          ::close(fd);
          EXPECT_EQ(exchange(svc.port(), goodRequest()).bytes, "Status: 200 OK\r\n\r\nok");
          EXPECT_EQ(up.accepted(), 2);
        },
        "# replaced by the test\n");
    if (!skip.empty()) GTEST_SKIP() << "no namespaces of our own here: " << skip;
  }
}

// What each open descriptor of the process is, as /proc names it.
std::multiset<std::string> openDescriptors(int pid) {
  std::error_code ec;
  std::multiset<std::string> open;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    auto target = std::filesystem::read_symlink(it->path(), ec);
    open.insert(ec ? "?" : target.string());
  }
  return open;
}

std::string listed(const std::multiset<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

// Its sockets: the clients' connections among them. (Other descriptors come and go
// with the threads a sanitizer or the system's resolver keeps.)
size_t openSockets(int pid) {
  size_t n = 0;
  for (const auto& d : openDescriptors(pid)) n += d.starts_with("socket:");
  return n;
}

// Clients that give up on a silent resolver leave nothing for an honest one to wait
// behind: every request for the name waits for the one lookup already under way, and
// all of them have their answer, and their descriptors back, once the resolver's own
// time-out ends it.
TEST(Lookup, AnHonestRequestBehindManyDepartedOnesWaitsForOneLookupOnly) {
  constexpr int kDeparted = 400;
  // The resolver's own defaults: each of two tries waits five seconds.
  std::string skip = withSilentResolver("timeout:5 attempts:2", [&] {
    Service svc({{"TARGET_ADDRESS", "upstream.invalid:80"}, {"DIAL_TIMEOUT", "0"}});
    ASSERT_TRUE(svc.started());
    const int pid = svc.child().pid();
    const auto before_ = openDescriptors(pid);
    const size_t idle = openSockets(pid);
    size_t before = svc.child().lineCount();
    auto start = Clock::now();
    for (int i = 0; i < kDeparted; ++i) {
      int fd = connectTo("127.0.0.1", svc.port());
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(sendAll(fd, goodRequest()));
      ::close(fd);
    }
    // Every one of them is in, waiting for its upstream, before the honest one comes.
    for (auto until = Clock::now() + 10s;
         openSockets(pid) < idle + kDeparted && Clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    ASSERT_GE(openSockets(pid), idle + kDeparted);

    // One resolver time-out is about ten seconds; the bound leaves room for a busy
    // machine, and is far below the minutes a queue of lookups would take.
    Reply honest = exchange(svc.port(), goodRequest(), 60s);
    auto answered = Clock::now() - start;
    EXPECT_EQ(honest.bytes, kDialFailed);
    EXPECT_LE(answered, 40s);
    ASSERT_TRUE(svc.child().waitLine("upstream dial error", 40s, before + kDeparted));
    const std::regex want(
        R"(upstream dial error target=tcp:upstream\.invalid:80 err=lookup upstream\.invalid: .+)");
    auto lines = svc.child().lines();
    ASSERT_EQ(lines.size(), before + kDeparted + 1);
    for (size_t i = before; i < lines.size(); ++i)
      EXPECT_TRUE(std::regex_match(lines[i], want)) << lines[i];

    for (auto until = start + 40s; openSockets(pid) > idle && Clock::now() < until;)
      std::this_thread::sleep_for(50ms);
    EXPECT_LE(openSockets(pid), idle)
        << "before: " << listed(before_) << "\nafter: " << listed(openDescriptors(pid));
  });
  if (!skip.empty()) GTEST_SKIP() << "no namespaces of our own here: " << skip;
}

// A lookup that lost its query waits for the stub resolver to send it again, five
// seconds on; a request that comes once the resolver answers again does not wait with
// it, and the lost lookup's own requester takes the answer that came first.
TEST(Lookup, ALookupThatLostItsQueryHoldsNoLaterRequest) {
  constexpr int kLater = 10;
  const std::string ok = "Status: 200 OK\r\n\r\nok";
  // The resolver's own defaults: each of two tries waits five seconds.
  std::string skip = withResolver("timeout:5 attempts:2", [&](int dns) {
    ForgetfulDns resolver(dns, 1s);
    Upstream up;
    std::string port = up.address().substr(up.address().rfind(':') + 1);
    Service svc({{"TARGET_ADDRESS", "upstream.test:" + port}, {"DIAL_TIMEOUT", "3s"}});
    ASSERT_TRUE(svc.started());
    Reply first;
    std::thread firstClient([&] { first = exchange(svc.port(), goodRequest()); });
    auto lost = resolver.firstQuery(5s);
    if (!lost) {
      firstClient.join();
      FAIL() << "no query came";
    }
    // Half a second after the resolver answers again.
    std::this_thread::sleep_until(*lost + 1500ms);
    std::vector<Reply> replies(kLater);
    std::vector<Ms> took(kLater);
    std::vector<std::thread> clients;
    for (int i = 0; i < kLater; ++i)
      clients.emplace_back([&, i] {
        auto start = Clock::now();
        replies[i] = exchange(svc.port(), goodRequest());
        took[i] = std::chrono::duration_cast<Ms>(Clock::now() - start);
      });
    for (auto& t : clients) t.join();
    firstClient.join();
    for (int i = 0; i < kLater; ++i) {
      SCOPED_TRACE("client " + std::to_string(i));
      EXPECT_EQ(replies[i].bytes, ok);
      EXPECT_LE(took[i], 1s);
    }
    EXPECT_EQ(first.bytes, ok) << "the first request";
    EXPECT_EQ(up.accepted(), kLater + 1);
  });
  if (!skip.empty()) GTEST_SKIP() << "no namespaces of our own here: " << skip;
}

// The same through a loss of three seconds, with a request every 100 ms all through it
// (each gives up on its dial after 3 s): a request half a second after the resolver
// answers again still gets its answer within a second, however many of the service's
// lookups the loss has stuck.
TEST(Lookup, ALongLossUnderSteadyTrafficHoldsNoLaterRequest) {
  const std::string ok = "Status: 200 OK\r\n\r\nok";
  std::string skip = withResolver("timeout:5 attempts:2", [&](int dns) {
    ForgetfulDns resolver(dns, 3s);
    Upstream up;
    std::string port = up.address().substr(up.address().rfind(':') + 1);
    Service svc({{"TARGET_ADDRESS", "upstream.test:" + port}, {"DIAL_TIMEOUT", "3s"}});
    ASSERT_TRUE(svc.started());
    std::vector<std::thread> steady;
    steady.emplace_back([&] { (void)exchange(svc.port(), goodRequest()); });
    auto lost = resolver.firstQuery(5s);
    ASSERT_TRUE(lost);
    for (auto next = *lost + 100ms; next < *lost + 3s; next += 100ms) {
      std::this_thread::sleep_until(next);
      steady.emplace_back([&] { (void)exchange(svc.port(), goodRequest()); });
    }
    std::this_thread::sleep_until(*lost + 3500ms);
    auto start = Clock::now();
    Reply late = exchange(svc.port(), goodRequest());
    auto took = std::chrono::duration_cast<Ms>(Clock::now() - start);
    for (auto& t : steady) t.join();
    EXPECT_EQ(late.bytes, ok);
    EXPECT_LE(took, 1s) << "took " << took.count() << " ms";
  });
  if (!skip.empty()) GTEST_SKIP() << "no namespaces of our own here: " << skip;
}

}  // namespace
