// Start-up: fatal settings, the start line, listening, signals and the log's reader.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;

namespace {

struct FatalCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::string line;
};

TEST(StartUp, FatalSettings) {
  const std::string listen = "127.0.0.1:" + std::to_string(freePort());
  const FatalCase cases[] = {
      {"no token", {}, "config error: TOKEN is required"},
      {"token with LF",
       {{"TOKEN", "abc\n"}},
       "config error: TOKEN must not contain slash, NUL or newlines"},
      {"slash before network",
       {{"TOKEN", "a/b"}, {"TARGET_NETWORK", "udp"}},
       "config error: TOKEN must not contain slash, NUL or newlines"},
      {"network",
       {{"TOKEN", "t"}, {"TARGET_NETWORK", "TCP"}},
       "config error: TARGET_NETWORK must be tcp or unix"},
      {"uri",
       {{"TOKEN", "t"}, {"TARGET_URI", "RPC2"}},
       "config error: TARGET_URI must start with /"},
      {"header bytes",
       {{"TOKEN", "t"}, {"MAX_HEADER_BYTES", "1023"}},
       "config error: MAX_HEADER_BYTES must be between 1024 and 1048576"},
      {"content bytes",
       {{"TOKEN", "t"}, {"MAX_CONTENT_BYTES", "134217729"}},
       "config error: MAX_CONTENT_BYTES must be between 0 and 134217728"},
      {"duration without unit, before the token check",
       {{"READ_TIMEOUT", "90"}, {"MAX_HEADER_BYTES", "2k"}},
       R"(invalid READ_TIMEOUT="90": missing unit in duration "90")"},
      {"unit case",
       {{"TOKEN", "t"}, {"WRITE_TIMEOUT", " 5S "}},
       R"(invalid WRITE_TIMEOUT="5S": unknown unit "S" in duration "5S")"},
      {"duration terms past 2^63 together",
       {{"TOKEN", "t"}, {"READ_TIMEOUT", "9223372036854775808ns9223372036854775808ns"}},
       R"(invalid READ_TIMEOUT="9223372036854775808ns9223372036854775808ns": not a valid duration )"
       R"("9223372036854775808ns9223372036854775808ns")"},
      {"integer",
       {{"TOKEN", "t"}, {"MAX_HEADER_BYTES", "0x800"}},
       R"(invalid MAX_HEADER_BYTES="0x800": not a decimal integer "0x800")"},
      {"integer range",
       {{"TOKEN", "t"}, {"MAX_CONTENT_BYTES", "9223372036854775808"}},
       R"(invalid MAX_CONTENT_BYTES="9223372036854775808": out of range "9223372036854775808")"},
      {"allow name",
       {{"TOKEN", "t"}, {"ALLOW_NET", "localhost"}},
       "ALLOW_NET error: invalid IP: localhost"},
      {"allow trailing comma",
       {{"TOKEN", "t"}, {"ALLOW_NET", "127.0.0.1,"}},
       "ALLOW_NET error: empty allow rule"},
      {"allow block",
       {{"TOKEN", "t"}, {"ALLOW_NET", "10.0.0.0/33"}},
       "ALLOW_NET error: invalid CIDR address: 10.0.0.0/33"},
      {"listen without port",
       {{"TOKEN", "t"}, {"LISTEN_ADDR", "127.0.0.1"}},
       "listen error on 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"metrics without port",
       {{"TOKEN", "t"}, {"METRICS_ADDR", "127.0.0.1"}},
       "config error: METRICS_ADDR must be host:port, the port from 1 to 65535"},
      {"metrics on the listen address",
       {{"TOKEN", "t"}, {"METRICS_ADDR", " " + listen + " "}},
       "config error: METRICS_ADDR must not be LISTEN_ADDR's address"},
  };
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChildOptions opts;
    opts.env = c.env;
    if (!opts.env.count("LISTEN_ADDR")) opts.env["LISTEN_ADDR"] = listen;
    Child child(quillgateBin(), opts);
    auto st = child.wait();
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1);
    EXPECT_EQ(child.lines(), std::vector<std::string>{c.line});
    EXPECT_FALSE(child.badStamp());
  }
}

TEST(StartUp, ListenAddressInUse) {
  Service first;
  ChildOptions opts;
  std::string addr = "127.0.0.1:" + std::to_string(first.port());
  opts.env = {{"TOKEN", kToken}, {"LISTEN_ADDR", addr}};
  Child second(quillgateBin(), opts);
  auto st = second.wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1);
  EXPECT_EQ(second.lines(),
            std::vector<std::string>{"listen error on " + addr + ": Address already in use"});
}

// A metrics address another service holds: fatal before anything serves.
TEST(StartUp, MetricsAddressInUse) {
  Service first;
  ChildOptions opts;
  const std::string addr = "127.0.0.1:" + std::to_string(first.port());
  opts.env = {{"TOKEN", kToken},
              {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(freePort())},
              {"METRICS_ADDR", addr}};
  Child second(quillgateBin(), opts);
  auto st = second.wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1);
  EXPECT_EQ(second.lines(),
            std::vector<std::string>{"listen error on " + addr + ": Address already in use"});
}

// Two services started at the same moment on one address: one serves it, the other
// fails as it would beside a running one, however their starts interleave.
TEST(StartUp, TwoStartedAtOnceNeverShareTheAddress) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string addr = "127.0.0.1:" + std::to_string(freePort());
    ChildOptions opts;
    opts.env = {{"TOKEN", kToken}, {"LISTEN_ADDR", addr}};
    Child a(quillgateBin(), opts), b(quillgateBin(), opts);
    int up = 0, refused = 0;
    for (Child* c : {&a, &b}) {
      auto first = c->waitLine("", 10s);  // either way, one line comes
      ASSERT_TRUE(first);
      if (c->waitLine("quillgate listening=", 0ms)) ++up;
      if (c->waitLine("listen error on " + addr + ": Address already in use", 0ms)) {
        auto st = c->wait();
        EXPECT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 1);
        ++refused;
      }
    }
    EXPECT_EQ(up, 1);
    EXPECT_EQ(refused, 1);
  }
}

// The workers' own descriptors are budgeted against the limit: a small limit still
// leaves room to serve, on any number of cores.
TEST(StartUp, ServesUnderSmallDescriptorLimits) {
  Upstream up;
  for (long limit : {32, 48, 64}) {
    SCOPED_TRACE(limit);
    ChildOptions opts;
    opts.fileLimit = limit;
    Service svc({{"TARGET_ADDRESS", up.address()}}, opts);
    ASSERT_TRUE(svc.started());
    EXPECT_EQ(exchange(svc.port(), goodRequest()).bytes, "Status: 200 OK\r\n\r\nok");
    EXPECT_EQ(svc.child().lineCount(), 1u);
  }
}

// Too few descriptors for even one worker: a start-up failure like the others, one
// line and status 1, never an abort.
TEST(StartUp, NoRoomForAWorker) {
  ChildOptions opts;
  opts.env = {{"TOKEN", kToken}, {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(freePort())}};
  opts.fileLimit = 5;
  Child child(quillgateBin(), opts);
  auto st = child.wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << *st;
  auto lines = child.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("worker error: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("Too many open files"), std::string::npos) << lines[0];
}

// Whatever descriptors we inherit, and of whatever kind, no worker mistakes them for its
// own: every worker serves a request that comes in two pieces, and every worker's
// read deadline fires. Enough connections at once reach every worker.
TEST(StartUp, InheritedDescriptorsMakeNoDifference) {
  Upstream up;
  const struct {
    const char* name;
    std::string inherit;
  } cases[] = {
      {"an epoll set at 5", "e"},
      {"plain descriptors at 5 and 6", "nn"},
      {"many of both kinds", std::string(20, 'e') + std::string(20, 'n') + "enenenen"},
  };
  const std::string request = goodRequest();
  constexpr int kEach = 24;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildOptions opts;
    opts.inherit = c.inherit;
    Service svc({{"TARGET_ADDRESS", up.address()}, {"READ_TIMEOUT", "700ms"}}, opts);
    ASSERT_TRUE(svc.started());
    std::vector<int> split, silent;
    for (int i = 0; i < kEach; ++i) {
      split.push_back(connectTo("127.0.0.1", svc.port()));
      silent.push_back(connectTo("127.0.0.1", svc.port()));
      ASSERT_TRUE(sendAll(split.back(), request.substr(0, request.size() / 2)));
    }
    std::this_thread::sleep_for(50ms);
    for (int fd : split) ASSERT_TRUE(sendAll(fd, request.substr(request.size() / 2)));
    for (int fd : split) {
      EXPECT_EQ(readAll(fd).bytes, "Status: 200 OK\r\n\r\nok");
      ::close(fd);
    }
    for (int fd : silent) {
      EXPECT_EQ(readAll(fd).bytes, response("400 Bad Request", "invalid scgi netstring\n"));
      ::close(fd);
    }
    // Each line follows its response.
    auto timeouts = [&] {
      size_t n = 0;
      for (const auto& line : svc.child().lines())
        if (line.find("netstring error") != std::string::npos &&
            line.find("i/o timeout") != std::string::npos)
          ++n;
      return n;
    };
    for (int i = 0; i < 250 && timeouts() < size_t(kEach); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(timeouts(), size_t(kEach));
  }
}

// Around the smallest descriptor limit that serves: each limit either fails at start,
// with one worker error line and status 1, or starts and serves; never a start line
// and then nothing.
TEST(StartUp, DescriptorLimitsServeOrFailAtStart) {
  Upstream up;
  int served = 0, failed = 0;
  for (long limit = 5; limit <= 14; ++limit) {
    SCOPED_TRACE(limit);
    ChildOptions opts;
    opts.env = {{"TOKEN", kToken},
                {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(freePort())},
                {"TARGET_ADDRESS", up.address()}};
    opts.fileLimit = limit;
    Child child(quillgateBin(), opts);
    auto first = child.waitLine("", 10s);
    ASSERT_TRUE(first);
    if (first->rfind("worker error: ", 0) == 0) {
      auto st = child.wait();
      ASSERT_TRUE(st);
      EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << *st;
      EXPECT_EQ(child.lines().size(), 1u);
      EXPECT_EQ(served, 0) << "a larger limit failed after a smaller one served";
      ++failed;
      continue;
    }
    ASSERT_EQ(first->rfind("quillgate listening=", 0), 0u) << *first;
    const int port = std::stoi(opts.env["LISTEN_ADDR"].substr(10));
    EXPECT_EQ(e2e::exchange(port, goodRequest()).bytes, "Status: 200 OK\r\n\r\nok");
    ++served;
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(served, 0);
}

TEST(StartUp, StartLineShowsSettingsAsRead) {
  Service svc({{"TARGET_ADDRESS", " /run/app.sock "},
               {"TARGET_NETWORK", "unix"},
               {"ALLOW_NET", "127.0.0.1, ::1"}});
  auto lines = svc.child().lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "quillgate listening=127.0.0.1:" + std::to_string(svc.port()) +
                          " target=unix:/run/app.sock target_uri=/RPC2 allow=127.0.0.1, ::1");
}

// Why the default address cannot be listened on here (something holds it: a service
// started by scripts/run, say), or empty when it can.
std::string defaultAddressTaken() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(5050);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  const std::string why = free ? "" : std::strerror(errno);
  ::close(fd);
  return why;
}

TEST(StartUp, Defaults) {
  if (const std::string why = defaultAddressTaken(); !why.empty())
    GTEST_SKIP() << "the default LISTEN_ADDR, 127.0.0.1:5050, is taken on this machine (" << why
                 << "): the defaults are checked only where the service could listen there";
  Service svc({{"LISTEN_ADDR", ""}});
  ASSERT_TRUE(svc.started());
  EXPECT_EQ(svc.child().lines()[0],
            "quillgate listening=127.0.0.1:5050 target=tcp:127.0.0.1:5000 target_uri=/RPC2 "
            "allow=127.0.0.1");
}

TEST(StartUp, SignalsEndAtOnceWithoutALogLine) {
  // Unless a drain is asked for (DRAIN_TIMEOUT above 0): see the activation tests.
  for (const char* drain : {"", "0", "-0"})
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(drain) + " " + std::to_string(sig));
      ChildOptions opts;
      opts.env = {{"TOKEN", kToken},
                  {"DRAIN_TIMEOUT", drain},
                  {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(freePort())}};
      Child child(quillgateBin(), opts);
      ASSERT_TRUE(child.waitLine("quillgate listening="));
      child.signal(sig);
      auto st = child.wait();
      ASSERT_TRUE(st);
      EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == sig);
      EXPECT_EQ(child.lineCount(), 1u);
    }
}

// Without a drain too, what our parent left ignored (nohup) stays ignored.
TEST(StartUp, SignalsLeftIgnoredStayIgnoredWithoutADrain) {
  Upstream upstream;
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const int port = freePort();
    ChildOptions opts;
    opts.env = {{"TOKEN", kToken},
                {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)},
                {"TARGET_ADDRESS", upstream.address()}};
    opts.ignored = {sig};
    Child child(quillgateBin(), opts);  // ended by SIGKILL
    ASSERT_TRUE(child.waitLine("quillgate listening="));
    child.signal(sig);
    EXPECT_FALSE(child.wait(200ms));
    EXPECT_EQ(e2e::exchange(port, goodRequest()).bytes, Behaviour{}.answer);
    EXPECT_EQ(child.lineCount(), 1u);
  }
}

// Any process allowed to inspect the service (its user's, say) can read the block its
// environment started in; the token is gone from it once read, and still admits.
TEST(StartUp, TokenLeavesTheEnvironment) {
  Upstream upstream;
  Service svc({{"TARGET_ADDRESS", upstream.address()}, {"TOKEN_HINT", "kept"}});
  ASSERT_TRUE(svc.started());
  std::ifstream in("/proc/" + std::to_string(svc.child().pid()) + "/environ", std::ios::binary);
  std::stringstream environ;
  environ << in.rdbuf();
  const std::string block = environ.str();
  ASSERT_NE(block.find(std::string("TOKEN_HINT=kept\0", 16)), std::string::npos) << "unreadable";
  EXPECT_EQ(block.find(kToken), std::string::npos);
  EXPECT_EQ(block.find(std::string("\0TOKEN=", 7)), std::string::npos);
  EXPECT_NE(block.rfind("TOKEN=", 0), 0u);
  EXPECT_EQ(exchange(svc.port(), goodRequest()).bytes, Behaviour{}.answer);
}

TEST(StartUp, LogWithoutReaderEndsTheProcess) {
  int port = freePort();
  ChildOptions opts;
  opts.env = {{"TOKEN", kToken}, {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)}};
  Child child(quillgateBin(), opts);
  ASSERT_TRUE(child.waitLine("quillgate listening="));
  child.closeLog();
  // Each bad request logs a line; the first that finds no reader ends the process.
  std::optional<int> st;
  for (int i = 0; i < 50 && !st; ++i) {
    exchange(port, "x", 2s);
    st = child.wait(100ms);
  }
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGPIPE);
}

}  // namespace

namespace {

// Started with standard error closed, the service must not log into whatever socket
// takes descriptor 2: its first line (the start line) ends it by the broken-pipe
// signal, as a log line to a gone reader does.
TEST(StartUp, ClosedStandardErrorEndsAtTheFirstLine) {
  const std::string bin = quillgateBin();
  const std::string token = "TOKEN=" + kToken;
  const std::string listen = "LISTEN_ADDR=127.0.0.1:" + std::to_string(freePort());
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(2);
    ::signal(SIGPIPE, SIG_DFL);
    char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
    char* envp[] = {const_cast<char*>(token.c_str()), const_cast<char*>(listen.c_str()), nullptr};
    ::execve(bin.c_str(), argv, envp);
    ::_exit(127);
  }
  int status = 0;
  for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(50000);
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the service kept running with standard error closed";
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
}

}  // namespace
