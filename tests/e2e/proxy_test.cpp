// The service end to end: forwarding, every refusal and failure, deadlines, addresses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;
using namespace std::string_literals;

namespace {

const std::string kOk = "Status: 200 OK\r\n\r\nok";

// What a slow client (64 KiB per pause: about 6 MB/s by default, so that the relay ends
// long before it has read the answer) got, and how its last read ended.
struct SlowRead {
  std::string bytes;
  ssize_t last = 0;  // 0: our FIN
  int err = 0;
};

SlowRead readSlowly(int fd, Ms pause = 10ms) {
  SlowRead got;
  std::string buf(64 << 10, '\0');
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    got.last = ::read(fd, buf.data(), buf.size());
    if (got.last <= 0) break;
    got.bytes.append(buf.data(), size_t(got.last));
    std::this_thread::sleep_for(pause);
  }
  got.err = got.last < 0 ? errno : 0;
  return got;
}

size_t patternMismatches(const std::string& got) {
  size_t bad = 0;
  for (size_t i = 0; i < got.size(); ++i) bad += got[i] != patternByte(i);
  return bad;
}

// A request that makes the service log a known line, so that a test can tell that
// nothing else was logged before it. Where the settings refuse it earlier, `expect`
// names the line the sentinel gets instead.
void expectNoOtherLines(Service& svc, size_t before,
                        const std::string& expect = "err=invalid netstring length byte: '!'") {
  exchange(svc.port(), "!");
  ASSERT_TRUE(svc.child().waitLine(expect, 10s, before));
  auto lines = svc.child().lines();
  ASSERT_EQ(lines.size(), before + 1) << lines.back();
}

TEST(Forwarding, RewritesTheRequestByteForByte) {
  Upstream up;
  Service svc({{"TARGET_ADDRESS", up.address()}, {"TARGET_URI", "/RPC2"}});
  const std::string request = scgiRequest({{"CONTENT_LENGTH", "+5"},
                                           {"REQUEST_URI", " /proxy/" + kToken + " ?x=1"},
                                           {"SCGI", "1"},
                                           {"PATH_INFO", "/extra"},
                                           {"QUERY_STRING", "x=1"},
                                           {"zeta", "z\r\n"},
                                           {"HTTP_HOST", "h"},
                                           {"Alpha", ""}},
                                          "hello") +
                              "bytes after the body";
  size_t before = svc.child().lineCount();
  Reply r = exchange(svc.port(), request);
  EXPECT_EQ(r.bytes, kOk);
  EXPECT_TRUE(r.closed);
  ASSERT_TRUE(up.waitRequests(1));
  const std::string block =
      "CONTENT_LENGTH\0"
      "5\0SCGI\0"
      "1\0Alpha\0\0DOCUMENT_URI\0/RPC2\0HTTP_HOST\0h\0"
      "PATH_INFO\0\0QUERY_STRING\0\0REQUEST_URI\0/RPC2\0SCRIPT_NAME\0/RPC2\0zeta\0z\r\n\0"s;
  EXPECT_EQ(up.requests()[0], std::to_string(block.size()) + ":" + block + ",hello");
  expectNoOtherLines(svc, before);
}

std::string readFixture(const std::string& name) {
  std::ifstream f(std::string(QG_FIXTURES_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Forwarding, RealWebServerRequests) {
  Upstream up;
  // The captures were made with this token in the URL.
  Service svc({{"TARGET_ADDRESS", up.address()}, {"TOKEN", "interop-7f3c9a"}});
  for (const char* server : {"nginx", "lighttpd", "apache"}) {
    SCOPED_TRACE(server);
    EXPECT_EQ(exchange(svc.port(), readFixture(std::string(server) + "-post.scgi")).bytes, kOk);
  }
  ASSERT_TRUE(up.waitRequests(3));
  for (const std::string& req : up.requests()) {
    EXPECT_EQ(req.find("CONTENT_LENGTH\0"
                       "115\0SCGI\0"
                       "1\0"s),
              req.find(':') + 1);
    EXPECT_NE(req.find("REQUEST_URI\0/RPC2\0"s), std::string::npos);
    EXPECT_TRUE(req.ends_with("</methodCall>\n"));
  }
}

TEST(Forwarding, UnixSocketUpstreams) {
  const std::string path = "/tmp/qg-e2e-" + std::to_string(::getpid()) + ".sock";
  const std::string abstract = "@qg-e2e-" + std::to_string(::getpid());
  for (const std::string& addr : {path, abstract}) {
    SCOPED_TRACE(addr);
    Upstream up({}, addr);
    Service svc({{"TARGET_NETWORK", "unix"}, {"TARGET_ADDRESS", addr}});
    EXPECT_EQ(exchange(svc.port(), goodRequest()).bytes, kOk);
    EXPECT_EQ(up.accepted(), 1);
  }
}

TEST(Forwarding, LargeAnswersByteExact) {
  for (size_t size : {size_t(1000), size_t(16384), size_t(64) << 20}) {
    SCOPED_TRACE(size);
    Behaviour b;
    b.answerBytes = size;
    Upstream up(b);
    Service svc({{"TARGET_ADDRESS", up.address()}});
    Reply r = exchange(svc.port(), goodRequest(std::string(100000, 'b')), 60s);
    ASSERT_EQ(r.bytes.size(), size);
    size_t bad = 0;
    for (size_t i = 0; i < size; ++i) bad += r.bytes[i] != patternByte(i);
    EXPECT_EQ(bad, 0u);
    EXPECT_TRUE(r.closed);
  }
}

TEST(Forwarding, UpstreamThatClosesWithoutAnswer) {
  Behaviour b;
  b.answer = "";
  Upstream up(b);
  Service svc({{"TARGET_ADDRESS", up.address()}});
  size_t before = svc.child().lineCount();
  Reply r = exchange(svc.port(), goodRequest());
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, "");
  expectNoOtherLines(svc, before);
}

// One row per way a request can be refused or fail before the relay.
struct FailureCase {
  const char* name;
  std::map<std::string, std::string> env;  // TARGET_ADDRESS "up" (or "unixup") means the upstream's
  std::string request;
  std::string status, body;
  std::string logPattern;  // a regular expression for the whole line; empty: none
  bool upstreamContacted = false;
  std::string sentinelLine = "err=invalid netstring length byte: '!'";
};

TEST(Failures, Table) {
  DeadPort dead;
  const int deadPort = dead.port();
  FullUnixListener full;
  const std::string longRequest = scgiRequest(
      {{"CONTENT_LENGTH", "10"}, {"SCGI", "1"}, {"REQUEST_URI", "/proxy/" + kToken}}, "abc");
  const FailureCase cases[] = {
      {"netstring",
       {},
       "abc",
       "400 Bad Request",
       "invalid scgi netstring\n",
       R"(netstring error remote=127\.0\.0\.1:\d+ err=invalid netstring length byte: 'a')"},
      {"netstring too large",
       {{"MAX_HEADER_BYTES", "1024"}},
       "1025:",
       "400 Bad Request",
       "invalid scgi netstring\n",
       R"(netstring error remote=127\.0\.0\.1:\d+ err=netstring payload too large)"},
      {"headers",
       {},
       "3:abc,",
       "400 Bad Request",
       "invalid scgi headers\n",
       R"(header error remote=127\.0\.0\.1:\d+ err=not enough header parts)"},
      {"duplicate header",
       {},
       scgiRequest({{"A\r", "1"}, {"SCGI", "1"}}, ""),
       "400 Bad Request",
       "invalid scgi headers\n",
       R"(header error remote=127\.0\.0\.1:\d+ err=invalid header name "A\\r")"},
      {"content length",
       {},
       scgiRequest({{"CONTENT_LENGTH", "-5"}, {"SCGI", "1"}}, ""),
       "400 Bad Request",
       "invalid content length\n",
       ""},
      {"content too large",
       {{"MAX_CONTENT_BYTES", "4"}},
       goodRequest("hello"),
       "400 Bad Request",
       "invalid content length\n",
       ""},
      {"wrong token",
       {},
       goodRequest("x", kToken + "x"),
       "403 Forbidden",
       "invalid token\n",
       R"(invalid token remote=127\.0\.0\.1:\d+)"},
      {"token path",
       {},
       goodRequest("x", kToken + "/RPC2"),
       "403 Forbidden",
       "invalid token\n",
       R"(invalid token remote=127\.0\.0\.1:\d+)"},
      {"no uri",
       {},
       scgiRequest({{"CONTENT_LENGTH", "0"}, {"SCGI", "1"}}, ""),
       "403 Forbidden",
       "invalid token\n",
       R"(invalid token remote=127\.0\.0\.1:\d+)"},
      {"source",
       {{"ALLOW_NET", "10.0.0.0/8"}},
       goodRequest(),
       "403 Forbidden",
       "source ip not allowed\n",
       R"(blocked remote=127\.0\.0\.1:\d+)",
       false,
       "blocked remote="},
      {"upstream down",
       {{"TARGET_ADDRESS", "127.0.0.1:" + std::to_string(deadPort)}},
       goodRequest(),
       "502 Bad Gateway",
       "upstream connect failed\n",
       "upstream dial error target=tcp:127\\.0\\.0\\.1:" + std::to_string(deadPort) +
           " err=.*refused"},
      {"target without port",
       {{"TARGET_ADDRESS", "127.0.0.1"}},
       goodRequest(),
       "502 Bad Gateway",
       "upstream connect failed\n",
       R"(upstream dial error target=tcp:127\.0\.0\.1 err=address 127\.0\.0\.1: missing port in address)"},
      {"unix upstream missing",
       {{"TARGET_NETWORK", "unix"}, {"TARGET_ADDRESS", "/nonexistent/qg.sock"}},
       goodRequest(),
       "502 Bad Gateway",
       "upstream connect failed\n",
       R"(upstream dial error target=unix:/nonexistent/qg\.sock err=No such file or directory)"},
      {"unix path too long",
       {{"TARGET_NETWORK", "unix"}, {"TARGET_ADDRESS", "/tmp/" + std::string(103, 'a')}},
       goodRequest(),
       "502 Bad Gateway",
       "upstream connect failed\n",
       R"(upstream dial error target=unix:/tmp/a{103} err=unix socket address longer than 107 bytes)"},
      {"unix queue full",
       {{"TARGET_NETWORK", "unix"}, {"TARGET_ADDRESS", full.address()}},
       goodRequest(),
       "502 Bad Gateway",
       "upstream connect failed\n",
       "upstream dial error target=unix:" + full.address() +
           " err=Resource temporarily unavailable"},
      {"negative dial timeout",
       {{"TARGET_ADDRESS", "up"}, {"DIAL_TIMEOUT", "-1s"}},
       goodRequest(),
       "502 Bad Gateway",
       "upstream connect failed\n",
       R"(upstream dial error target=tcp:127\.0\.0\.1:\d+ err=i/o timeout)"},
      {"zero write timeout",
       {{"TARGET_ADDRESS", "up"}, {"WRITE_TIMEOUT", "0"}},
       goodRequest(),
       "502 Bad Gateway",
       "upstream write failed\n",
       R"(upstream write error: i/o timeout)",
       true},
      // The request goes out as the connect ends; with no time to write it, the connect
      // is still waited for, and its failure is still the connect's.
      {"zero write timeout, upstream down",
       {{"TARGET_ADDRESS", "127.0.0.1:" + std::to_string(deadPort)}, {"WRITE_TIMEOUT", "0"}},
       goodRequest(),
       "502 Bad Gateway",
       "upstream connect failed\n",
       "upstream dial error target=tcp:127\\.0\\.0\\.1:" + std::to_string(deadPort) +
           " err=.*refused"},
      {"zero write timeout, unix upstream",
       {{"TARGET_NETWORK", "unix"}, {"TARGET_ADDRESS", "unixup"}, {"WRITE_TIMEOUT", "0"}},
       goodRequest(),
       "502 Bad Gateway",
       "upstream write failed\n",
       R"(upstream write error: i/o timeout)",
       true},
      {"zero read timeout",
       {{"READ_TIMEOUT", "0"}},
       goodRequest(),
       "400 Bad Request",
       "invalid scgi netstring\n",
       R"(netstring error remote=127\.0\.0\.1:\d+ err=i/o timeout)",
       false,
       "err=i/o timeout"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // TARGET_ADDRESS "unixup": the upstream listens on a Unix socket instead.
    const bool onUnix = c.env.count("TARGET_ADDRESS") && c.env.at("TARGET_ADDRESS") == "unixup";
    Upstream up({}, onUnix ? "@qg-e2e-failures-" + std::to_string(::getpid()) : "");
    auto env = c.env;
    if (!env.count("TARGET_ADDRESS") || env["TARGET_ADDRESS"] == "up" || onUnix)
      env["TARGET_ADDRESS"] = up.address();
    Service svc{Service::Env(env)};
    size_t before = svc.child().lineCount();
    Reply r = exchange(svc.port(), c.request);
    EXPECT_EQ(r.bytes, response(c.status, c.body));
    EXPECT_TRUE(r.closed);
    if (!c.logPattern.empty()) {
      std::string prefix = c.logPattern.substr(0, c.logPattern.find_first_of(" :"));
      auto line = svc.child().waitLine(prefix);
      ASSERT_TRUE(line);
      EXPECT_TRUE(std::regex_match(*line, std::regex(c.logPattern))) << *line;
      ++before;
    }
    expectNoOtherLines(svc, before, c.sentinelLine);
    // A connection the service made and closed at once may still wait in the
    // upstream's backlog.
    for (int i = 0; i < 100 && c.upstreamContacted && up.accepted() == 0; ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(up.accepted(), c.upstreamContacted ? 1 : 0);
  }
}

// The token is checked before the body is kept, which must not change what a client
// sees or what is logged, whatever the body does.
TEST(Failures, TokenAndBody) {
  Upstream up;
  Service svc({{"TARGET_ADDRESS", up.address()}, {"MAX_CONTENT_BYTES", "200000"}});
  const std::string body(150000, 'b');  // longer than the read buffer, many times
  struct Case {
    bool rightToken;
    const char* bodyKind;
    std::string want;
    bool logged;
  };
  const Case cases[] = {
      {true, "complete", kOk, false},
      {true, "short", response("400 Bad Request", "could not read body\n"), false},
      {true, "over the limit", response("400 Bad Request", "invalid content length\n"), false},
      {false, "complete", response("403 Forbidden", "invalid token\n"), true},
      {false, "short", response("400 Bad Request", "could not read body\n"), false},
      {false, "over the limit", response("400 Bad Request", "invalid content length\n"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rightToken ? "right token, " : "wrong token, ") + c.bodyKind);
    const std::string token = c.rightToken ? kToken : kToken + "x";
    const std::string kind = c.bodyKind;
    std::string request =
        goodRequest(kind == "over the limit" ? body + std::string(50001, 'o') : body, token);
    if (kind == "short") request.resize(request.size() - 1);
    size_t before = svc.child().lineCount();
    int fd = connectTo("127.0.0.1", svc.port());
    std::thread sender([&] {
      sendAll(fd, request);
      ::shutdown(fd, SHUT_WR);
    });
    Reply r = readAll(fd);
    sender.join();
    ::close(fd);
    EXPECT_EQ(r.bytes, c.want);
    if (c.logged) {
      auto line = svc.child().waitLine("invalid token", 10s, before);
      ASSERT_TRUE(line);
      EXPECT_TRUE(std::regex_match(*line, std::regex(R"(invalid token remote=127\.0\.0\.1:\d+)")));
      ++before;
    }
    expectNoOtherLines(svc, before);
  }
  EXPECT_EQ(up.accepted(), 1);
}

// A request with a wrong token gets its body read and dropped, never kept: large
// bodies from many such clients cost the service next to nothing.
TEST(Failures, WrongTokenBodiesAreNotKept) {
#if defined(__SANITIZE_ADDRESS__)
  // Every read's frames are freed, and the sanitizer holds freed memory back on purpose.
  GTEST_SKIP() << "a sanitizer keeps freed memory on purpose";
#endif
  Service svc({{"MAX_CONTENT_BYTES", "134217728"}});
  const size_t before = residentBytes(svc.child().pid());
  ASSERT_GT(before, 0u);
  constexpr int kClients = 16;
  const std::string part(16 << 20, 'x');  // of a declared 64 MiB body
  const std::string head = goodRequest(std::string(), kToken + "x");
  std::vector<int> fds;
  std::vector<std::thread> senders;
  for (int i = 0; i < kClients; ++i) {
    int fd = connectTo("127.0.0.1", svc.port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    std::string request = scgiRequest({{"CONTENT_LENGTH", std::to_string(64 << 20)},
                                       {"SCGI", "1"},
                                       {"REQUEST_URI", "/proxy/" + kToken + "x"}},
                                      "");
    senders.emplace_back([fd, request, &part] { sendAll(fd, request) && sendAll(fd, part); });
  }
  for (auto& t : senders) t.join();
  // Every byte sent has left the kernel's buffers for the service once the sends are
  // done but for what the socket buffers hold; measure now, with all of them mid-body.
  std::this_thread::sleep_for(200ms);
  const size_t during = residentBytes(svc.child().pid());
  for (int fd : fds) ::close(fd);
  // Keeping them would have cost 256 MiB.
  EXPECT_LT(during, before + (32 << 20)) << "before " << before << ", during " << during;
}

// A half-closed client: the body never comes whole.
TEST(Failures, BodyCutShort) {
  Service svc;
  size_t before = svc.child().lineCount();
  int fd = connectTo("127.0.0.1", svc.port());
  sendAll(fd, scgiRequest({{"CONTENT_LENGTH", "10"}, {"SCGI", "1"}}, "abc"));
  ::shutdown(fd, SHUT_WR);
  Reply r = readAll(fd);
  ::close(fd);
  EXPECT_EQ(r.bytes, response("400 Bad Request", "could not read body\n"));
  expectNoOtherLines(svc, before);
}

// A body the service cannot allocate (as `prlimit --as` would make it) ends the
// connection with a log line naming the client; the next request is served.
TEST(Failures, AllocationThatFailsIsLoggedAndCloses) {
  Upstream up;
  ChildOptions oneWorker;
  oneWorker.oneCpu = true;
  Service svc({{"TARGET_ADDRESS", up.address()}, {"MAX_CONTENT_BYTES", "134217728"}}, oneWorker);
  // Served once first, so that the worker and its memory exist before the limit.
  ASSERT_EQ(exchange(svc.port(), goodRequest()).bytes, kOk);
  long vmKb = 0;
  std::ifstream status("/proc/" + std::to_string(svc.child().pid()) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) vmKb = std::stol(line.substr(7));
  ASSERT_GT(vmKb, 0);
  // Sanitizers reserve terabytes of shadow memory up front, and fail an allocation their
  // own way.
  if (vmKb > (1L << 30)) GTEST_SKIP() << "a sanitizer build: " << vmKb << " kB reserved";
  rlimit lim{rlim_t(vmKb * 1024 + (32 << 20)), RLIM_INFINITY};
  ASSERT_EQ(::prlimit(svc.child().pid(), RLIMIT_AS, &lim, nullptr), 0);

  size_t before = svc.child().lineCount();
  int fd = connectTo("127.0.0.1", svc.port());
  ASSERT_TRUE(sendAll(
      fd, scgiRequest(
              {{"CONTENT_LENGTH", "134217728"}, {"SCGI", "1"}, {"REQUEST_URI", "/proxy/" + kToken}},
              "")));
  Reply r = readAll(fd);
  ::close(fd);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.bytes, "");
  auto line = svc.child().waitLine("connection error", 10s, before);
  ASSERT_TRUE(line);
  EXPECT_TRUE(std::regex_match(
      *line, std::regex(R"(connection error remote=127\.0\.0\.1:\d+ err=std::bad_alloc)")))
      << *line;
  EXPECT_EQ(exchange(svc.port(), goodRequest()).bytes, kOk);
  expectNoOtherLines(svc, before + 1);
}

TEST(Failures, ClientThatClosesAtOnce) {
  Service svc;
  int fd = connectTo("127.0.0.1", svc.port());
  ::close(fd);
  auto line = svc.child().waitLine("netstring error");
  ASSERT_TRUE(line);
  EXPECT_TRUE(
      std::regex_match(*line, std::regex(R"(netstring error remote=127\.0\.0\.1:\d+ err=EOF)")))
      << *line;
}

// A refused client that has already sent a large body still gets the whole answer:
// the service sends its FIN first and reads what is left before closing.
TEST(Failures, RefusalReachesAClientStillSending) {
  Service svc({{"MAX_CONTENT_BYTES", "1024"}});
  int fd = connectTo("127.0.0.1", svc.port());
  std::string body(5 << 20, 'x');
  std::thread sender([&] { sendAll(fd, goodRequest(body)); });
  Reply r = readAll(fd);
  sender.join();
  ::close(fd);
  EXPECT_EQ(r.bytes, response("400 Bad Request", "invalid content length\n"));
}

// A refused source's request is never read, so closing on it sends a reset; the
// service first waits for the client's FIN, so the reset cannot overtake the answer,
// but never past READ_TIMEOUT, whether the client stays silent or keeps sending.
TEST(Failures, RefusedSourceClosesSoonAfterTheClient) {
  Service svc({{"ALLOW_NET", "10.0.0.0/8"}, {"READ_TIMEOUT", "4s"}});
  for (const char* client : {"closes", "stays silent", "keeps sending"}) {
    SCOPED_TRACE(client);
    int fd = connectTo("127.0.0.1", svc.port());
    ASSERT_TRUE(sendAll(fd, goodRequest(std::string(100000, 'x'))));
    Reply r = readAll(fd);  // up to our FIN
    EXPECT_EQ(r.bytes, response("403 Forbidden", "source ip not allowed\n"));
    if (client == std::string("closes")) {
      ::close(fd);
      continue;
    }
    const bool sending = client == std::string("keeps sending");
    auto start = std::chrono::steady_clock::now();
    bool reset = false;
    while (!reset && std::chrono::steady_clock::now() - start < 4s + 1s) {
      if (sending) ::send(fd, "x", 1, MSG_NOSIGNAL);
      pollfd p{fd, 0, 0};  // our FIN keeps the socket readable; wait for the error
      reset = ::poll(&p, 1, 100) == 1 && (p.revents & POLLERR);
    }
    EXPECT_TRUE(reset);
    ::close(fd);
  }
}

TEST(Deadlines, StalledHeaderAndBody) {
  struct Case {
    const char* name;
    std::string sent;
    std::string body;
    std::string logPrefix;  // empty: nothing logged
  };
  const Case cases[] = {
      {"nothing sent", "", "invalid scgi netstring\n", "netstring error"},
      {"half a header", "40:CONTENT_LENGTH", "invalid scgi netstring\n", "netstring error"},
      {"half a body", scgiRequest({{"CONTENT_LENGTH", "10"}, {"SCGI", "1"}}, "abc"),
       "could not read body\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service svc({{"READ_TIMEOUT", "300ms"}});
    size_t before = svc.child().lineCount();
    int fd = connectTo("127.0.0.1", svc.port());
    sendAll(fd, c.sent);
    auto start = std::chrono::steady_clock::now();
    Reply r = readAll(fd);
    auto took = std::chrono::steady_clock::now() - start;
    ::close(fd);
    EXPECT_EQ(r.bytes, response("400 Bad Request", c.body));
    EXPECT_GE(took, 250ms);
    if (!c.logPrefix.empty()) {
      auto line = svc.child().waitLine(c.logPrefix);
      ASSERT_TRUE(line);
      EXPECT_TRUE(line->ends_with("err=i/o timeout")) << *line;
      ++before;
    }
    expectNoOtherLines(svc, before);
  }
}

// An upstream slower than WRITE_TIMEOUT: the client gets what came in time, and the
// relay fails with a time-out.
TEST(Deadlines, UpstreamTooSlow) {
  struct Case {
    const char* name;
    Behaviour b;
    std::string got;
  } cases[] = {
      {"stalls after one byte", {.answer = "partial answer", .delayAfterFirstByte = 2s}, "p"},
      // Far past the deadline; only the test waits for it.
      {"never answers", {.delayBeforeAnswer = 1500ms}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upstream up(c.b);
    Service svc({{"TARGET_ADDRESS", up.address()}, {"WRITE_TIMEOUT", "300ms"}});
    Reply r = exchange(svc.port(), goodRequest());
    EXPECT_EQ(r.bytes, c.got);
    EXPECT_TRUE(r.closed);
    auto line = svc.child().waitLine("copy error");
    ASSERT_TRUE(line);
    EXPECT_TRUE(std::regex_match(
        *line, std::regex(R"(copy error remote=127\.0\.0\.1:\d+ err=i/o timeout)")))
        << *line;
  }
}

TEST(Deadlines, UpstreamThatNeverCloses) {
  Behaviour b;
  b.holdOpen = true;
  Upstream up(b);
  Service svc({{"TARGET_ADDRESS", up.address()}, {"WRITE_TIMEOUT", "400ms"}});
  int fd = connectTo("127.0.0.1", svc.port());
  sendAll(fd, goodRequest());
  auto start = std::chrono::steady_clock::now();
  Reply r = readAll(fd);
  ::close(fd);
  EXPECT_EQ(r.bytes, kOk);  // as it came, before the deadline
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  auto line = svc.child().waitLine("copy error");
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->ends_with("err=i/o timeout"));
}

TEST(Relay, ClientGoneMidAnswerLeavesServiceServing) {
  Behaviour b;
  b.answerBytes = 32 << 20;
  Upstream up(b);
  Service svc({{"TARGET_ADDRESS", up.address()}});
  int fd = connectTo("127.0.0.1", svc.port());
  sendAll(fd, goodRequest());
  char buf[1000];
  ASSERT_GT(::read(fd, buf, sizeof buf), 0);
  ::close(fd);
  auto line = svc.child().waitLine("copy error");
  ASSERT_TRUE(line);
  EXPECT_TRUE(std::regex_match(*line, std::regex(R"(copy error remote=127\.0\.0\.1:\d+ err=.+)")))
      << *line;
  Reply r = exchange(svc.port(), goodRequest(), 30s);
  EXPECT_EQ(r.bytes.size(), 32u << 20);
}

// A client that stops reading: its write deadline, counted from when the request was
// passed on, ends the relay, and the service goes on serving.
TEST(Relay, ClientThatStopsReadingMeetsTheWriteDeadline) {
  Behaviour b;
  b.answerBytes = 64 << 20;
  Upstream up(b);
  Service svc({{"TARGET_ADDRESS", up.address()}, {"WRITE_TIMEOUT", "500ms"}});
  int fd = connectTo("127.0.0.1", svc.port());
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(sendAll(fd, goodRequest()));
  auto start = std::chrono::steady_clock::now();
  auto line = svc.child().waitLine("copy error");
  ASSERT_TRUE(line);
  EXPECT_TRUE(
      std::regex_match(*line, std::regex(R"(copy error remote=127\.0\.0\.1:\d+ err=i/o timeout)")))
      << *line;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::close(fd);
  EXPECT_EQ(exchange(svc.port(), goodRequest("x", kToken + "x")).bytes,
            response("403 Forbidden", "invalid token\n"));
}

// Bytes a client sends after its body would make our close a reset, which destroys the
// answer's tail still in the socket buffers: those left unread by the relay, and those
// that come late, after an answer that fitted the buffers let the relay end at once.
// Each client reads its answer slowly, and must get all of it, then our FIN.
TEST(Relay, BytesAfterTheBodyLeaveTheAnswerWhole) {
  struct Case {
    const char* name;
    size_t answer;
    std::string sameWrite;  // sent with the request
    std::string later;      // sent 100 ms after it
    bool halfClose;         // then shut down our sending side
    std::string readTimeout;
  } cases[] = {
      {"100 ms later", 8 << 20, "", std::string(100, 'x'), false, "15s"},
      {"in the same write, past the read buffer", 8 << 20, std::string(10000, 'x'), "", false,
       "15s"},
      {"then half-closed", 8 << 20, "", std::string(100, 'x'), true, "15s"},
      {"read deadline passed during the relay", 8 << 20, "", std::string(100, 'x'), false, "300ms"},
      // The relay has ended before the late bytes come.
      {"1 MiB answer, 100 ms later", 1 << 20, "", std::string(100, 'x'), false, "15s"},
      {"4 MiB answer, 100 ms later", 4 << 20, "", std::string(100, 'x'), false, "15s"},
      {"4 MiB answer, read deadline passed", 4 << 20, "", std::string(100, 'x'), false, "50ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Behaviour b;
    b.answerBytes = c.answer;
    Upstream up(b);
    Service svc({{"TARGET_ADDRESS", up.address()}, {"READ_TIMEOUT", c.readTimeout}});
    int fd = connectTo("127.0.0.1", svc.port());
    ASSERT_TRUE(sendAll(fd, goodRequest() + c.sameWrite));
    std::this_thread::sleep_for(100ms);
    if (!c.later.empty()) {
      ASSERT_TRUE(sendAll(fd, c.later));
    }
    if (c.halfClose) ::shutdown(fd, SHUT_WR);
    SlowRead got = readSlowly(fd);
    ::close(fd);
    EXPECT_EQ(got.last, 0) << "read ended by " << std::strerror(got.err);
    EXPECT_EQ(got.bytes.size(), c.answer);
    EXPECT_EQ(patternMismatches(got.bytes), 0u);
  }
}

// A short answer, taken by the client's socket at once, with bytes the client sent
// after its body waiting unread in ours (not in the reader's buffer): only that they
// wait makes the close a linger, where a close would reset and destroy the answer.
TEST(Relay, LateBytesBesideAShortAnswerEndWithOurFin) {
  Behaviour b;
  b.delayBeforeAnswer = Ms(150);
  Upstream up(b);
  Service svc({{"TARGET_ADDRESS", up.address()}});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int fd = connectTo("127.0.0.1", svc.port());
    ASSERT_TRUE(sendAll(fd, goodRequest()));
    std::this_thread::sleep_for(50ms);  // the request is read by now; the answer waits
    ASSERT_TRUE(sendAll(fd, std::string(100, 'x')));
    SlowRead got = readSlowly(fd, 0ms);
    ::close(fd);
    EXPECT_EQ(got.bytes, kOk);
    EXPECT_EQ(got.last, 0) << "read ended by " << std::strerror(got.err);
  }
}

// An upstream that stalls past its deadline after part of the answer: a client that
// sent bytes after its body still gets all that came in time, then our FIN, not a reset.
TEST(Relay, UpstreamStallAfterLateClientBytesKeepsWhatCame) {
  constexpr size_t kAnswer = 2 << 20;
  Behaviour b;
  b.answerBytes = kAnswer;
  b.holdOpen = true;
  Upstream up(b);
  Service svc({{"TARGET_ADDRESS", up.address()}, {"WRITE_TIMEOUT", "1s"}});
  size_t before = svc.child().lineCount();
  int fd = connectTo("127.0.0.1", svc.port());
  ASSERT_TRUE(sendAll(fd, goodRequest()));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(sendAll(fd, std::string(100, 'x')));
  // About 1.6 MB/s: still reading when the upstream's deadline passes.
  SlowRead got = readSlowly(fd, 40ms);
  ::close(fd);
  EXPECT_EQ(got.last, 0) << "read ended by " << std::strerror(got.err);
  EXPECT_EQ(got.bytes.size(), kAnswer);
  EXPECT_EQ(patternMismatches(got.bytes), 0u);
  auto line = svc.child().waitLine("copy error", 10s, before);
  ASSERT_TRUE(line);
  EXPECT_TRUE(
      std::regex_match(*line, std::regex(R"(copy error remote=127\.0\.0\.1:\d+ err=i/o timeout)")))
      << *line;
}

TEST(Relay, UpstreamResetMidAnswer) {
  Behaviour b;
  b.answerBytes = 4 << 20;
  b.reset = true;
  Upstream up(b);
  Service svc({{"TARGET_ADDRESS", up.address()}});
  Reply r = exchange(svc.port(), goodRequest());
  EXPECT_TRUE(r.closed);
  EXPECT_LE(r.bytes.size(), size_t(2) << 20);
  auto line = svc.child().waitLine("copy error");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("reset"), std::string::npos) << *line;
}

// Refused sources that never go quiet are let go soon after their 403, so a thousand
// of them, reconnecting as they are dropped, cannot take every descriptor of a service
// limited to 1,024 from the web server it serves.
TEST(Concurrency, DribblingRefusedSourcesDoNotStarveTheAllowedOne) {
  if (!raiseOwnFileLimit(3000)) GTEST_SKIP() << "descriptor limit too low";

  Upstream up;
  ChildOptions opts;
  opts.fileLimit = 1024;
  Service svc({{"TARGET_ADDRESS", up.address()}}, opts);
  ASSERT_TRUE(svc.started());
  auto dribbler = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2, outside ALLOW_NET
    sockaddr_in to = from;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(svc.port()));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  std::vector<int> fds(1000, -1);
  std::atomic<bool> attacking{true};
  std::thread attack([&] {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (attacking && std::chrono::steady_clock::now() < end) {
      for (int& fd : fds) {
        if (fd >= 0 && ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) continue;
        if (fd >= 0) ::close(fd);
        fd = dribbler();  // dropped: come back at once
      }
      std::this_thread::sleep_for(150ms);
    }
  });
  // Past the first second, the earliest dribblers have been dropped and have come back.
  std::this_thread::sleep_for(1500ms);
  int served = 0;
  constexpr int kRequests = 50;
  for (int i = 0; i < kRequests; ++i) {
    Reply r = exchange(svc.port(), goodRequest(), 5s);
    served += r.bytes == kOk;
    if (r.bytes != kOk) ADD_FAILURE() << r.bytes;
    std::this_thread::sleep_for(50ms);
  }
  attacking = false;
  attack.join();
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  EXPECT_EQ(served, kRequests);
}

TEST(Concurrency, StalledClientDoesNotHoldOthers) {
  Upstream up;
  Service svc({{"TARGET_ADDRESS", up.address()}});
  int stalled = connectTo("127.0.0.1", svc.port());
  sendAll(stalled, "10:");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(exchange(svc.port(), goodRequest(), 5s).bytes, kOk);
  ::close(stalled);
}

// 2,000 slow clients, half sending nothing and half trickling a header a byte at a
// time: fresh requests are served meanwhile, each promptly, and every slow one ends at
// READ_TIMEOUT with its 400 answer.
TEST(Concurrency, TwoThousandSlowClients) {
  if (!raiseOwnFileLimit(4500)) GTEST_SKIP() << "descriptor limit too low";

  Upstream up;
  Service svc({{"TARGET_ADDRESS", up.address()}, {"READ_TIMEOUT", "3s"}});
  std::vector<pollfd> slow;
  const auto connected = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) {
    int fd = connectTo("127.0.0.1", svc.port());
    ASSERT_GE(fd, 0) << i;
    slow.push_back({fd, POLLIN, 0});
  }
  const auto allConnected = std::chrono::steady_clock::now();
  const std::string header = "100:CONTENT_LENGTH";
  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    for (size_t k = 0; trickling && k < header.size(); ++k) {
      for (size_t i = 1; i < slow.size(); i += 2) ::send(slow[i].fd, &header[k], 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(100ms);
    }
  });
  int fresh = 0;
  for (int i = 0; i < 200; ++i) fresh += exchange(svc.port(), goodRequest(), 5s).bytes == kOk;
  trickling = false;
  trickler.join();
  EXPECT_EQ(fresh, 200);

  // Each slow client's answer comes at READ_TIMEOUT from its admission: not before the
  // deadline, and not held long past it.
  std::vector<std::chrono::steady_clock::time_point> answeredAt(slow.size());
  size_t pending = slow.size();
  while (pending > 0 && std::chrono::steady_clock::now() < allConnected + 15s) {
    if (::poll(slow.data(), slow.size(), 100) <= 0) continue;
    for (size_t i = 0; i < slow.size(); ++i)
      if (slow[i].revents != 0) {
        answeredAt[i] = std::chrono::steady_clock::now();
        slow[i].fd = ~slow[i].fd;  // poll skips it from now on
        --pending;
      }
  }
  size_t answered = 0;
  for (size_t i = 0; i < slow.size(); ++i) {
    if (slow[i].fd < 0) slow[i].fd = ~slow[i].fd;
    Reply r = readAll(slow[i].fd, 1s);
    answered += r.bytes == response("400 Bad Request", "invalid scgi netstring\n") && r.closed &&
                answeredAt[i] >= connected + 3s && answeredAt[i] <= allConnected + 8s;
    ::close(slow[i].fd);
  }
  EXPECT_EQ(answered, slow.size());
}

TEST(Addresses, IPv6Listener) {
  if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  Upstream up;
  for (const auto& [allow, admitted] : {std::pair{"127.0.0.1", false}, std::pair{"::1", true}}) {
    SCOPED_TRACE(allow);
    Service svc(
        {{"TARGET_ADDRESS", up.address()}, {"LISTEN_ADDR", "[::1]:{port}"}, {"ALLOW_NET", allow}});
    Reply r = exchange(svc.port(), goodRequest(), 5s, "::1");
    if (admitted) {
      EXPECT_EQ(r.bytes, kOk);
    } else {
      EXPECT_EQ(r.bytes, response("403 Forbidden", "source ip not allowed\n"));
      auto line = svc.child().waitLine("blocked");
      ASSERT_TRUE(line);
      EXPECT_TRUE(std::regex_match(*line, std::regex(R"(blocked remote=\[::1\]:\d+)"))) << *line;
    }
  }
}

TEST(Addresses, IPv4ClientOnDualStackListener) {
  if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  Upstream up;
  for (const auto& [allow, admitted] :
       {std::pair{"10.0.0.0/8", false}, std::pair{"127.0.0.0/8", true}}) {
    SCOPED_TRACE(allow);
    Service svc(
        {{"TARGET_ADDRESS", up.address()}, {"LISTEN_ADDR", ":{port}"}, {"ALLOW_NET", allow}});
    Reply r = exchange(svc.port(), goodRequest(), 5s, "127.0.0.1");
    if (admitted) {
      EXPECT_EQ(r.bytes, kOk);
      // The same listener takes IPv6 clients, which this IPv4 rule refuses.
      EXPECT_EQ(exchange(svc.port(), goodRequest(), 5s, "::1").bytes,
                response("403 Forbidden", "source ip not allowed\n"));
    } else {
      auto line = svc.child().waitLine("blocked");
      ASSERT_TRUE(line);
      EXPECT_TRUE(std::regex_match(*line, std::regex(R"(blocked remote=127\.0\.0\.1:\d+)")))
          << *line;
    }
  }
}

// Whether a request gets through within the time, tried again every 50 ms: once
// descriptors come free, the service frees its side of each closed connection as it
// sees the close, and until then a request may still find no descriptor.
bool servedWithin(int port, Ms total) {
  for (auto end = std::chrono::steady_clock::now() + total; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms))
    if (exchange(port, goodRequest(), 5s).bytes == kOk) return true;
  return false;
}

// With descriptors exhausted, each failed accept is logged, but the next try waits
// for a descriptor to come free instead of spinning; once they are free, serving
// resumes by itself.
TEST(AcceptErrors, DescriptorsExhaustedThenFreed) {
  Upstream up;
  ChildOptions opts;
  opts.fileLimit = 24;
  Service svc({{"TARGET_ADDRESS", up.address()}}, opts);
  ASSERT_TRUE(svc.started());
  std::vector<int> held;
  for (int i = 0; i < 40; ++i) {
    int fd = connectTo("127.0.0.1", svc.port());
    if (fd >= 0) held.push_back(fd);
  }
  auto line = svc.child().waitLine("accept error");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "accept error: Too many open files");
  size_t before = svc.child().lineCount();
  std::this_thread::sleep_for(2s);
  // A loop retrying at once writes hundreds of thousands of lines a second.
  EXPECT_LT(svc.child().lineCount() - before, 100u);
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(servedWithin(svc.port(), 10s));
}

// Out of descriptors, however often the retries run (after each pause, and at each
// close), the failures log two lines a second at most, across all the workers.
TEST(AcceptErrors, ABurstLogsTwoLinesASecondAtMost) {
  const struct {
    const char* name;
    bool churn;  // one held connection after another closes, and another takes its place
  } cases[] = {{"no descriptor comes free", false}, {"descriptors come free", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Upstream up;
    ChildOptions opts;
    opts.fileLimit = 64;  // two workers where there are two cores
    Service svc({{"TARGET_ADDRESS", up.address()}, {"READ_TIMEOUT", "60s"}}, opts);
    ASSERT_TRUE(svc.started());
    std::vector<int> held;
    while (held.size() < 100 && !svc.child().waitLine("accept error", 1ms))
      held.push_back(connectTo("127.0.0.1", svc.port()));
    ASSERT_TRUE(svc.child().waitLine("accept error", 1s));
    auto errors = [&] {
      auto lines = svc.child().lines();
      return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l == "accept error: Too many open files";
      });
    };
    const auto before = errors();
    constexpr auto kWatch = 3s;
    for (auto end = std::chrono::steady_clock::now() + kWatch;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
      if (!c.churn || held.empty()) continue;
      ::close(held.front());
      held.erase(held.begin());
      held.push_back(connectTo("127.0.0.1", svc.port()));
    }
    const auto logged = errors() - before;
    EXPECT_LE(logged, 2 * kWatch.count() + 1) << logged << " lines in " << kWatch.count() << " s";
    EXPECT_GE(logged, 1) << "no retry failed: the burst was not on";
    for (int fd : held) ::close(fd);
    EXPECT_TRUE(servedWithin(svc.port(), 10s));
  }
}

// A request needs two descriptors, its own and its upstream's. With just one free, it
// still gets through: each worker keeps a spare for the dial.
TEST(AcceptErrors, OneFreeDescriptorServesARequest) {
  Upstream up;
  ChildOptions opts;
  opts.fileLimit = 24;
  Service svc({{"TARGET_ADDRESS", up.address()}}, opts);
  ASSERT_TRUE(svc.started());
  std::vector<int> held;
  while (held.size() < 40 && !svc.child().waitLine("accept error", 200ms))
    held.push_back(connectTo("127.0.0.1", svc.port()));
  ASSERT_TRUE(svc.child().waitLine("accept error", 1s));
  // The last one waits in the queue for a descriptor; it goes, and one held one with it,
  // which leaves one descriptor free once the service has seen both closes.
  ::close(held.back());
  held.pop_back();
  ::close(held.front());
  held.erase(held.begin());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(exchange(svc.port(), goodRequest(), 5s).bytes, kOk);
  for (int fd : held) ::close(fd);
}

// The spare a dial gave up is taken back at the next close: out of descriptors a
// second time, with just one free, a request still gets through.
TEST(AcceptErrors, TheSpareIsTakenBackForTheNextShortage) {
  Upstream up;
  ChildOptions opts;
  opts.fileLimit = 24;
  Service svc({{"TARGET_ADDRESS", up.address()}}, opts);
  ASSERT_TRUE(svc.started());
  std::vector<int> held;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const size_t from = svc.child().lineCount();
    while (held.size() < 80 && !svc.child().waitLine("accept error", 200ms, from))
      held.push_back(connectTo("127.0.0.1", svc.port()));
    ASSERT_TRUE(svc.child().waitLine("accept error", 1s, from));
    ::close(held.back());
    held.pop_back();
    ::close(held.front());
    held.erase(held.begin());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(exchange(svc.port(), goodRequest(), 5s).bytes, kOk);
  }
  for (int fd : held) ::close(fd);
}

// The socket inodes the process's network namespace has listening, IPv4 and IPv6.
std::set<std::string> listeningInodes(int pid) {
  std::set<std::string> out;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string f[10];
      for (auto& x : f) fields >> x;
      if (f[3] == "0A") out.insert(f[9]);  // st, inode
    }
  }
  return out;
}

// How many of the service's epoll sets hold a listening socket: each worker's own set
// holds its listener while it accepts.
int epollSetsHoldingListeners(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto listening = listeningInodes(pid);
  auto isListener = [&](int fd) {
    char link[64] = {};
    if (::readlink((proc + "/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1) <= 0)
      return false;
    std::string l = link;  // socket:[inode]
    return l.rfind("socket:[", 0) == 0 && listening.count(l.substr(8, l.size() - 9)) > 0;
  };
  int sets = 0;
  for (int i = 0; i < 4096; ++i) {
    std::ifstream info(proc + "/fdinfo/" + std::to_string(i));
    if (!info) continue;
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("tfd:", 0) != 0) continue;
      if (isListener(std::stoi(line.substr(4)))) {
        ++sets;
        break;
      }
    }
  }
  return sets;
}

// Descriptors running out and coming free over and over, with several workers: when it
// is over, every worker accepts again, none left out of the listener.
TEST(AcceptErrors, EveryWorkerAcceptsAgainAfterChurn) {
  if (!raiseOwnFileLimit(1000)) GTEST_SKIP() << "descriptor limit too low";
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2)
    GTEST_SKIP() << "one core: one worker";

  Upstream up;
  ChildOptions opts;
  opts.fileLimit = 64;  // room for two workers
  Service svc({{"TARGET_ADDRESS", up.address()}, {"READ_TIMEOUT", "60s"}}, opts);
  ASSERT_TRUE(svc.started());
  const int pid = svc.child().pid();
  // The workers join their listeners just after the start line.
  auto listeningWorkers = [pid] {
    int n = epollSetsHoldingListeners(pid);
    for (int i = 0; i < 100 && n != 2; ++i, n = epollSetsHoldingListeners(pid))
      std::this_thread::sleep_for(20ms);
    return n;
  };
  ASSERT_EQ(listeningWorkers(), 2);

  std::vector<int> held;
  while (held.size() < 300 && !svc.child().waitLine("accept error", 1ms))
    held.push_back(connectTo("127.0.0.1", svc.port()));
  ASSERT_TRUE(svc.child().waitLine("accept error", 1s));
  unsigned seed = 1;
  for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;) {
    for (int k = int(rand_r(&seed) % 8) + 1; k > 0 && !held.empty(); --k) {
      size_t i = rand_r(&seed) % held.size();
      ::close(held[i]);
      held[i] = connectTo("127.0.0.1", svc.port());
    }
    std::this_thread::sleep_for(2ms);
  }
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(servedWithin(svc.port(), 10s));
  EXPECT_EQ(listeningWorkers(), 2);
}

}  // namespace
