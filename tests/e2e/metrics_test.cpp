// The metrics listener of the real binary: a real Prometheus scraping known traffic,
// promtool's checks of a scrape and of the shipped alerting rules, the health check,
// and hostile clients of the listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

const std::string kPrometheus = "/usr/bin/prometheus";
const std::string kPromtool = "/usr/bin/promtool";
const std::string kSource = QG_SOURCE_DIR;

// An HTTP answer as it came.
struct Http {
  int status = 0;
  std::string head;  // status line and fields
  std::string body;
  bool closed = false;
};

Http parseHttp(const Reply& r) {
  Http h;
  h.closed = r.closed;
  size_t end = r.bytes.find("\r\n\r\n");
  h.head = r.bytes.substr(0, end);
  if (end != std::string::npos) h.body = r.bytes.substr(end + 4);
  std::smatch m;
  if (std::regex_search(h.head, m, std::regex(R"(^HTTP/1\.1 (\d{3}) )")))
    h.status = std::stoi(m[1]);
  return h;
}

Http get(int port, const std::string& target, Ms timeout = 10s) {
  return parseHttp(
      exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
               timeout));
}

// Runs a shell command; its exit status and what it printed.
std::pair<int, std::string> run(const std::string& command) {
  TempDir dir;
  const std::string out = dir.path() + "/out";
  int st = std::system((command + " >" + out + " 2>&1").c_str());
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, readFile(out)};
}

std::string urlEncoded(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out += char(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// A Prometheus server of its own on loopback, with its storage in a temporary
// directory, scraping each target (a job name and a port on 127.0.0.1) every second;
// stopped by its PID.
class Prometheus {
 public:
  explicit Prometheus(const std::vector<std::pair<std::string, int>>& targets)
      : dir_("qg-prometheus") {
    std::string config =
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
        "scrape_configs:\n";
    for (const auto& [job, port] : targets)
      config += "  - job_name: " + job +
                "\n    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(port) +
                "']\n";
    writeFile(dir_.path() + "/prometheus.yml", config);
    // A port free a moment ago may be taken by a test beside this one: then another.
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      port_ = freePort();
      process_ = std::make_unique<Process>(
          std::vector<std::string>{kPrometheus, "--config.file=" + dir_.path() + "/prometheus.yml",
                                   "--storage.tsdb.path=" + dir_.path() + "/data",
                                   "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                   "--log.level=warn"},
          dir_.path() + "/log");
      for (auto end = std::chrono::steady_clock::now() + 30s;
           !ready_ && process_->alive() && std::chrono::steady_clock::now() < end;
           std::this_thread::sleep_for(100ms))
        ready_ = get(port_, "/-/ready", 2s).status == 200;
      if (!ready_) process_.reset();
    }
  }
  ~Prometheus() {
    process_.reset();  // stopped before its directory goes
  }
  bool ready() const { return ready_; }
  std::string log() const { return readFile(dir_.path() + "/log"); }

  // The value of an instant query that yields one sample, if it does.
  std::optional<double> value(const std::string& query) {
    Http h = get(port_, "/api/v1/query?query=" + urlEncoded(query));
    if (h.status != 200) return std::nullopt;
    static const std::regex sample(R"re("value":\[[0-9.e+]+,"([^"]+)"\])re");
    std::vector<double> found;
    for (std::sregex_iterator it(h.body.begin(), h.body.end(), sample), end; it != end; ++it)
      found.push_back(std::stod((*it)[1]));
    if (found.size() != 1) return std::nullopt;
    return found[0];
  }

  // Waits until the query yields `want`; the last value seen.
  std::optional<double> waitFor(const std::string& query, double want, Ms timeout = 20s) {
    std::optional<double> got;
    for (auto end = std::chrono::steady_clock::now() + timeout;;
         std::this_thread::sleep_for(200ms)) {
      got = value(query);
      if ((got && *got == want) || std::chrono::steady_clock::now() >= end) return got;
    }
  }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
  bool ready_ = false;
};

// One request from the given source address on loopback (127.0.0.2, say).
Reply exchangeFrom(const std::string& source, int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return {};
  }
  sendAll(fd, request);
  Reply r = readAll(fd, 10s);
  ::close(fd);
  return r;
}

size_t openDescriptors(int pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

bool havePrometheus() {
  return ::access(kPrometheus.c_str(), X_OK) == 0 && ::access(kPromtool.c_str(), X_OK) == 0;
}

#define REQUIRE_PROMETHEUS()                                                                \
  if (!havePrometheus())                                                                    \
  GTEST_SKIP() << kPrometheus << " or " << kPromtool                                        \
               << " is missing: scripts/setup installs Debian's prometheus package, which " \
                  "has both"

// Known traffic through two services, one with an upstream and one whose upstream is
// dead; Prometheus, scraping both every second, sees each counter move by exactly what
// was sent, and the histograms hold the admitted requests.
TEST(Metrics, PrometheusSeesExactlyWhatWasSent) {
  REQUIRE_PROMETHEUS();
  const std::string answer = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\nfine";
  Upstream up(Behaviour{.answer = answer});
  Service live({{"TARGET_ADDRESS", up.address()}, {"METRICS_ADDR", "127.0.0.1:{metrics}"}});
  DeadPort dead;
  Service gone({{"TARGET_ADDRESS", "127.0.0.1:" + std::to_string(dead.port())},
                {"METRICS_ADDR", "127.0.0.1:{metrics}"}});
  ASSERT_TRUE(live.started() && gone.started());
  Prometheus prom({{"live", live.metricsPort()}, {"gone", gone.metricsPort()}});
  ASSERT_TRUE(prom.ready()) << prom.log();
  EXPECT_EQ(prom.waitFor("up{job=\"live\"}", 1), 1) << prom.log();
  EXPECT_EQ(prom.waitFor("up{job=\"gone\"}", 1), 1) << prom.log();
  EXPECT_EQ(prom.value("quillgate_connections_accepted_total{job=\"live\"}"), 0);

  // What each kind sends, how many times, and the answer it gets.
  struct Kind {
    const char* name;
    std::function<Reply()> send;
    std::string want;  // the answer's bytes
    int times;
    const char* outcome;
  };
  const std::string tooLarge = scgiRequest(
      {{"CONTENT_LENGTH", "99999999999"}, {"SCGI", "1"}, {"REQUEST_URI", "/proxy/" + kToken}}, "");
  int n = 0;  // bodies of different sizes, so the bytes forwarded are not a multiple
  const Kind kinds[] = {
      {"admitted", [&] { return exchange(live.port(), goodRequest(std::string(++n * 7, 'b'))); },
       answer, 12, "forwarded"},
      {"wrong token", [&] { return exchange(live.port(), goodRequest("x", "wrong")); },
       response("403 Forbidden", "invalid token\n"), 5, "invalid_token"},
      {"refused source", [&] { return exchangeFrom("127.0.0.2", live.port(), goodRequest()); },
       response("403 Forbidden", "source ip not allowed\n"), 4, "source_refused"},
      {"bad netstring", [&] { return exchange(live.port(), "GET / HTTP/1.0\r\n\r\n"); },
       response("400 Bad Request", "invalid scgi netstring\n"), 3, "invalid_netstring"},
      {"bad headers", [&] { return exchange(live.port(), "2:A\0,"s); },
       response("400 Bad Request", "invalid scgi headers\n"), 2, "invalid_headers"},
      {"body too large", [&] { return exchange(live.port(), tooLarge); },
       response("400 Bad Request", "invalid content length\n"), 2, "body_too_large"},
  };
  int accepted = 0;
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    for (int i = 0; i < k.times; ++i) EXPECT_EQ(k.send().bytes, k.want);
    accepted += k.times;
  }
  constexpr int kDead = 3;
  for (int i = 0; i < kDead; ++i)
    EXPECT_EQ(exchange(gone.port(), goodRequest()).bytes,
              response("502 Bad Gateway", "upstream connect failed\n"));
  ASSERT_TRUE(up.waitRequests(12));
  double forwardedBytes = 0;
  for (const std::string& r : up.requests()) forwardedBytes += double(r.size());

  // Looked at twice: once the scrapes have caught up, and again some scrapes later, so
  // that a count that goes on growing shows.
  for (int look = 0; look < 2; ++look) {
    SCOPED_TRACE(look == 0 ? "caught up" : "later");
    const std::pair<std::string, double> want[] = {
        {"quillgate_connections_accepted_total{job=\"live\"}", accepted},
        {"sum(quillgate_requests_total{job=\"live\"})", accepted},
        {"quillgate_requests_total{job=\"live\",outcome=\"forwarded\"}", 12},
        {"quillgate_requests_total{job=\"live\",outcome=\"invalid_token\"}", 5},
        {"quillgate_requests_total{job=\"live\",outcome=\"source_refused\"}", 4},
        {"quillgate_requests_total{job=\"live\",outcome=\"invalid_netstring\"}", 3},
        {"quillgate_requests_total{job=\"live\",outcome=\"invalid_headers\"}", 2},
        {"quillgate_requests_total{job=\"live\",outcome=\"body_too_large\"}", 2},
        {"quillgate_forwarded_bytes_total{job=\"live\"}", forwardedBytes},
        {"quillgate_relayed_bytes_total{job=\"live\"}", 12.0 * double(answer.size())},
        {"quillgate_request_duration_seconds_count{job=\"live\"}", 12},
        {"quillgate_request_duration_seconds_bucket{job=\"live\",le=\"+Inf\"}", 12},
        {"quillgate_request_duration_seconds_bucket{job=\"live\",le=\"30\"}", 12},
        {"quillgate_upstream_dial_duration_seconds_count{job=\"live\"}", 12},
        {"quillgate_upstream_dial_duration_seconds_bucket{job=\"live\",le=\"+Inf\"}", 12},
        {"count(quillgate_request_duration_seconds_sum{job=\"live\"} > 0)", 1},
        {"quillgate_connections_open{job=\"live\"}", 0},
        {"quillgate_connections_lingering{job=\"live\"}", 0},
        {"quillgate_accepting{job=\"live\"}", 1},
        {"quillgate_connections_accepted_total{job=\"gone\"}", kDead},
        {"sum(quillgate_requests_total{job=\"gone\"})", kDead},
        {"quillgate_requests_total{job=\"gone\",outcome=\"dial_failed\"}", kDead},
        {"quillgate_upstream_dial_duration_seconds_count{job=\"gone\"}", 0},
        {"quillgate_forwarded_bytes_total{job=\"gone\"}", 0},
        {"sum(quillgate_accept_pauses_total)", 0},
    };
    for (const auto& [query, value] : want) EXPECT_EQ(prom.waitFor(query, value), value) << query;
    if (look == 0) std::this_thread::sleep_for(3s);
  }
  // Every series was scraped, the same set from both: the set is fixed, whatever came.
  EXPECT_EQ(prom.value("count(count by (__name__, outcome, cause, le, version) "
                       "({job=\"live\",__name__=~\"quillgate_.*|process_.*\"}))"),
            prom.value("count(count by (__name__, outcome, cause, le, version) "
                       "({job=\"gone\",__name__=~\"quillgate_.*|process_.*\"}))"));
  EXPECT_EQ(prom.value("process_open_fds{job=\"live\"} > 0"),
            prom.value("process_open_fds{job=\"live\"}"));

  // promtool, the format's own checker and linter, finds nothing to say of a scrape.
  TempDir dir;
  for (Service* s : {&live, &gone}) {
    Http h = get(s->metricsPort(), "/metrics");
    ASSERT_EQ(h.status, 200);
    EXPECT_NE(h.head.find("\r\nContent-Type: text/plain; version=0.0.4\r\n"), std::string::npos);
    writeFile(dir.path() + "/scrape", h.body);
    auto [status, said] = run(kPromtool + " check metrics <" + dir.path() + "/scrape");
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said, "");
  }
}

// The shipped alerting rules are valid, and fire on what they are meant for.
TEST(Metrics, AlertingRulesPassPromtool) {
  REQUIRE_PROMETHEUS();
  auto [status, said] =
      run(kPromtool + " check rules " + kSource + "/contrib/prometheus/quillgate.rules.yml");
  EXPECT_EQ(status, 0) << said;
  EXPECT_NE(said.find("SUCCESS: 2 rules found"), std::string::npos) << said;
  std::tie(status, said) = run("cd " + kSource + "/tests/e2e/prometheus && " + kPromtool +
                               " test rules quillgate.rules.test.yml");
  EXPECT_EQ(status, 0) << said;
}

// The deployment guide's scrape configuration and rule_files, together, with the rules
// file beside them, are a configuration Prometheus takes.
TEST(Metrics, TheGuidesConfigurationPassesPromtool) {
  REQUIRE_PROMETHEUS();
  const std::string guide = readFile(kSource + "/docs/deploy.md");
  std::string config;
  for (size_t at = 0; (at = guide.find("```yaml\n", at)) != std::string::npos;) {
    at += 8;
    config += guide.substr(at, guide.find("```", at) - at);
  }
  ASSERT_NE(config.find("scrape_configs:"), std::string::npos);
  ASSERT_NE(config.find("rule_files:"), std::string::npos);
  TempDir dir;
  writeFile(dir.path() + "/prometheus.yml", config);
  writeFile(dir.path() + "/quillgate.rules.yml",
            readFile(kSource + "/contrib/prometheus/quillgate.rules.yml"));
  auto [status, said] =
      run("cd " + dir.path() + " && " + kPromtool + " check config prometheus.yml");
  EXPECT_EQ(status, 0) << config << said;
  EXPECT_NE(said.find("SUCCESS: 2 rules found"), std::string::npos) << said;
}

// The docs' tables of series and outcomes are what a scrape shows.
TEST(Metrics, TheDocsNameEverySeriesAndOutcome) {
  Service svc({{"METRICS_ADDR", "127.0.0.1:{metrics}"}});
  ASSERT_TRUE(svc.started());
  Http h = get(svc.metricsPort(), "/metrics");
  ASSERT_EQ(h.status, 200);
  std::set<std::string> families, outcomes;
  std::istringstream in(h.body);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, std::regex(R"(# TYPE (\S+) \S+)"))) families.insert(m[1]);
    if (std::regex_search(line, m,
                          std::regex(R"re(^quillgate_requests_total\{outcome="([a-z_]+)"\})re")))
      outcomes.insert(m[1]);
  }
  const std::string deploy = readFile(kSource + "/docs/deploy.md");
  // The first column of the series table, and of the outcomes' table.
  std::set<std::string> documented, documentedOutcomes;
  static const std::regex row(R"(\n\| `([a-z_]+)`)");
  for (std::sregex_iterator it(deploy.begin(), deploy.end(), row), end; it != end; ++it) {
    const std::string name = (*it)[1];
    if (name.starts_with("quillgate_") || name.starts_with("process_"))
      documented.insert(name);
    else
      documentedOutcomes.insert(name);
  }
  EXPECT_EQ(documented, families);
  EXPECT_EQ(documentedOutcomes, outcomes);
  EXPECT_GE(outcomes.size(), 18u);
}

// With METRICS_ADDR unset nothing of it exists: set, it holds its listener, its loop's
// epoll set and eventfd, a spare and two of /proc, and nothing more while idle.
TEST(Metrics, OffHoldsNothing) {
  ChildOptions one;
  one.oneCpu = true;
  Service off({}, one);
  Service on({{"METRICS_ADDR", "127.0.0.1:{metrics}"}}, one);
  ASSERT_TRUE(off.started() && on.started());
  EXPECT_EQ(openDescriptors(on.child().pid()), openDescriptors(off.child().pid()) + 6);
  EXPECT_EQ(off.child().lines().size(), 1u);  // the start line alone
  // Logged right after the start line, which is all the service's start waits for.
  ASSERT_TRUE(on.child().waitLine("metrics listening="));
  const auto lines = on.child().lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "metrics listening=127.0.0.1:" + std::to_string(on.metricsPort()));
}

// Each request to the listener, well-formed or hostile, gets its answer and the close;
// the proxy serves on.
TEST(Metrics, TheListenerAnswersEachRequestAsItShould) {
  Upstream up;
  Service svc({{"TARGET_ADDRESS", up.address()}, {"METRICS_ADDR", "127.0.0.1:{metrics}"}});
  ASSERT_TRUE(svc.started());
  struct Case {
    const char* name;
    std::string request;
    int status;             // 0: no answer at all
    std::string body = "";  // when set: the body exactly
  };
  const std::string host = "Host: x\r\n";
  // A head of exactly `size` bytes, its blank line included.
  auto headOf = [&](size_t size) {
    const std::string start = "GET /health HTTP/1.1\r\n" + host + "X-Pad: ";
    return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
  };
  const Case cases[] = {
      {"metrics", "GET /metrics HTTP/1.1\r\n" + host + "\r\n", 200},
      {"metrics with a query", "GET /metrics?name[]=x HTTP/1.1\r\n" + host + "\r\n", 200},
      {"health", "GET /health HTTP/1.1\r\n" + host + "\r\n", 200, "ok\n"},
      {"HTTP/1.0 without Host", "GET /health HTTP/1.0\r\n\r\n", 200, "ok\n"},
      {"bare line feeds", "GET /health HTTP/1.1\nHost: x\n\n", 200, "ok\n"},
      {"HEAD: no body", "HEAD /health HTTP/1.1\r\n" + host + "\r\n", 200, ""},
      {"fields of all sorts",
       "GET /health HTTP/1.1\r\nhOsT: x\r\nAccept: */*\r\nX-Empty:\r\nX-Tab: a\tb\r\n"
       "User-Agent: \xc3\xa9t\xc3\xa9\r\n\r\n",
       200, "ok\n"},
      {"a body is ignored", "GET /health HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello",
       200, "ok\n"},
      {"two requests: the first answered",
       "GET /health HTTP/1.1\r\n" + host + "\r\nGET /nothing HTTP/1.1\r\n" + host + "\r\n", 200,
       "ok\n"},
      {"root", "GET / HTTP/1.1\r\n" + host + "\r\n", 404, "not found\n"},
      {"under metrics", "GET /metrics/x HTTP/1.1\r\n" + host + "\r\n", 404, "not found\n"},
      {"case of the path", "GET /Metrics HTTP/1.1\r\n" + host + "\r\n", 404, "not found\n"},
      {"the proxy's path", "GET /proxy/" + kToken + " HTTP/1.1\r\n" + host + "\r\n", 404,
       "not found\n"},
      {"POST", "POST /metrics HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405,
       "method not allowed\n"},
      {"DELETE", "DELETE /health HTTP/1.1\r\n" + host + "\r\n", 405, "method not allowed\n"},
      {"lower-case method", "get /metrics HTTP/1.1\r\n" + host + "\r\n", 405,
       "method not allowed\n"},
      {"POST elsewhere", "POST /x HTTP/1.1\r\n" + host + "\r\n", 404, "not found\n"},
      {"no Host in HTTP/1.1", "GET /metrics HTTP/1.1\r\n\r\n", 400, "bad request\n"},
      {"two Hosts", "GET /metrics HTTP/1.1\r\n" + host + host + "\r\n", 400, "bad request\n"},
      {"absolute form", "GET http://x/metrics HTTP/1.1\r\n" + host + "\r\n", 400, "bad request\n"},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n", 400, "bad request\n"},
      {"HTTP/2", "GET /metrics HTTP/2.0\r\n" + host + "\r\n", 400, "bad request\n"},
      {"HTTP/0.9", "GET /metrics\r\n\r\n", 400, "bad request\n"},
      {"lower-case version", "GET /metrics http/1.1\r\n" + host + "\r\n", 400, "bad request\n"},
      {"two spaces", "GET  /metrics HTTP/1.1\r\n" + host + "\r\n", 400, "bad request\n"},
      {"a blank first", "\r\nGET /metrics HTTP/1.1\r\n" + host + "\r\n", 400, "bad request\n"},
      {"garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400, "bad request\n"},
      {"NUL in the target", "GET /met\0rics HTTP/1.1\r\n"s + host + "\r\n", 400, "bad request\n"},
      {"a field without a colon", "GET /metrics HTTP/1.1\r\n" + host + "Broken\r\n\r\n", 400,
       "bad request\n"},
      {"space before the colon", "GET /metrics HTTP/1.1\r\nHost : x\r\n\r\n", 400, "bad request\n"},
      {"a folded field", "GET /metrics HTTP/1.1\r\n" + host + "X-A: a\r\n b\r\n\r\n", 400,
       "bad request\n"},
      {"a lone CR", "GET /metrics HTTP/1.1\r\n" + host + "X-A: a\rb\r\n\r\n", 400, "bad request\n"},
      {"a control byte in a field",
       "GET /metrics HTTP/1.1\r\n" + host +
           "X-A: a\x01"
           "b\r\n\r\n",
       400, "bad request\n"},
      {"head of 8 KiB exactly", headOf(8192), 200, "ok\n"},
      {"head one byte over 8 KiB", headOf(8193), 400, "bad request\n"},
      {"a 64 KiB line", "GET /" + std::string(65536, 'a') + " HTTP/1.1\r\n\r\n", 400,
       "bad request\n"},
      {"nothing", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectTo("127.0.0.1", svc.metricsPort());
    ASSERT_GE(fd, 0);
    sendAll(fd, c.request);
    ::shutdown(fd, SHUT_WR);
    Http h = parseHttp(readAll(fd, 10s));
    ::close(fd);
    EXPECT_TRUE(h.closed);
    EXPECT_EQ(h.status, c.status) << h.head;
    if (c.status == 0) continue;
    EXPECT_NE(h.head.find("\r\nConnection: close"), std::string::npos) << h.head;
    if (c.status == 200 && std::string_view(c.request).find("/metrics") != std::string::npos)
      EXPECT_NE(h.body.find("quillgate_build_info"), std::string::npos);
    else
      EXPECT_EQ(h.body, c.body);
    if (c.status == 405) {
      EXPECT_NE(h.head.find("\r\nAllow: GET, HEAD"), std::string::npos);
    }
  }

  // A client that sends part of its head and stalls gets a 400 at the deadline, a few
  // seconds on; one that sends nothing and waits, the same.
  for (const std::string& partial : {"GET /metr"s, ""s}) {
    SCOPED_TRACE("stalled after " + std::to_string(partial.size()) + " bytes");
    int fd = connectTo("127.0.0.1", svc.metricsPort());
    sendAll(fd, partial);
    const auto start = std::chrono::steady_clock::now();
    Http h = parseHttp(readAll(fd, 10s));
    ::close(fd);
    EXPECT_EQ(h.status, 400);
    EXPECT_TRUE(h.closed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
  }
  EXPECT_EQ(exchange(svc.port(), goodRequest()).bytes, Behaviour{}.answer);
  // None of it touched the proxy's counters.
  Http after = get(svc.metricsPort(), "/metrics");
  EXPECT_NE(after.body.find("\nquillgate_connections_accepted_total 1\n"), std::string::npos);
}

// Thousands of connections to the listener, held open and silent, hold no more than its
// bounded share of descriptors; the proxy serves meanwhile, and the listener again once
// they have gone.
TEST(Metrics, AFloodOfTheListenerHoldsFewDescriptors) {
  constexpr int kFlood = 2000;
  if (!raiseOwnFileLimit(kFlood + 200)) GTEST_SKIP() << "descriptor limit too low";
  Upstream up;
  ChildOptions one;
  one.oneCpu = true;
  Service svc({{"TARGET_ADDRESS", up.address()}, {"METRICS_ADDR", "127.0.0.1:{metrics}"}}, one);
  ASSERT_TRUE(svc.started());
  const size_t idle = openDescriptors(svc.child().pid());
  constexpr size_t kBound = 16 + 1;  // its connections, and one taken only to be closed
  std::vector<int> flood;
  size_t most = 0;
  for (int i = 0; i < kFlood; ++i) {
    int fd = connectTo("127.0.0.1", svc.metricsPort());
    if (fd >= 0) flood.push_back(fd);
    if (i % 100 == 0) most = std::max(most, openDescriptors(svc.child().pid()));
  }
  for (int i = 0; i < 10; ++i) {
    most = std::max(most, openDescriptors(svc.child().pid()));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(most, idle + kBound);
  EXPECT_EQ(exchange(svc.port(), goodRequest()).bytes, Behaviour{}.answer);
  for (int fd : flood) ::close(fd);
  Http h;
  for (auto end = std::chrono::steady_clock::now() + 10s;
       h.status != 200 && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms))
    h = get(svc.metricsPort(), "/health", 2s);
  EXPECT_EQ(h.status, 200);
}

// Slow clients holding every one of the listener's rooms, silent or with half a head,
// lock out no scrape: a whole head that comes with its connect is answered at once.
TEST(Metrics, SlowClientsHoldingEveryRoomLockOutNoScrape) {
  Service svc({{"METRICS_ADDR", "127.0.0.1:{metrics}"}});
  ASSERT_TRUE(svc.started());
  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    int fd = connectTo("127.0.0.1", svc.metricsPort());
    ASSERT_GE(fd, 0);
    if (i % 2) sendAll(fd, "GET /metr");
    slow.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);  // all taken, or turned away
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("scrape " + std::to_string(i));
    Http h = get(svc.metricsPort(), "/health", 1s);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.body, "ok\n");
  }
  for (int fd : slow) ::close(fd);
}

// Out of descriptors, the workers pause their accepting: the health check says so (its
// listener keeps a spare for that), and the pause is counted by its cause; once
// descriptors are free, it is healthy again.
TEST(Metrics, HealthTellsOfAPause) {
  Upstream up;
  ChildOptions opts;
  opts.fileLimit = 64;
  Service svc({{"TARGET_ADDRESS", up.address()}, {"METRICS_ADDR", "127.0.0.1:{metrics}"}}, opts);
  ASSERT_TRUE(svc.started());
  EXPECT_EQ(get(svc.metricsPort(), "/health").body, "ok\n");
  std::vector<int> held;
  for (int i = 0; i < 80; ++i) {
    int fd = connectTo("127.0.0.1", svc.port());
    if (fd >= 0) held.push_back(fd);
  }
  ASSERT_TRUE(svc.child().waitLine("accept error: Too many open files"));
  Http h = get(svc.metricsPort(), "/health");
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(h.body, "paused\n");
  for (int fd : held) ::close(fd);
  for (auto end = std::chrono::steady_clock::now() + 10s;
       h.status != 200 && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms))
    h = get(svc.metricsPort(), "/health", 2s);
  EXPECT_EQ(h.status, 200);
  Http m = get(svc.metricsPort(), "/metrics");
  std::smatch pauses;
  ASSERT_TRUE(std::regex_search(
      m.body, pauses,
      std::regex(R"(\nquillgate_accept_pauses_total\{cause="descriptors"\} (\d+)\n)")));
  EXPECT_GE(std::stoi(pauses[1]), 1);
  EXPECT_NE(m.body.find("\nquillgate_accept_pauses_total{cause=\"memory\"} 0\n"),
            std::string::npos);
}

// A client that closes before the answer comes, as a web server does when its own user
// leaves, got no answer: its short answer's one write succeeds, and the reset that
// follows tells.
TEST(Metrics, AClientGoneBeforeTheAnswerIsNotForwarded) {
  Upstream up(Behaviour{.delayBeforeAnswer = 300ms});
  Service svc({{"TARGET_ADDRESS", up.address()}, {"METRICS_ADDR", "127.0.0.1:{metrics}"}});
  ASSERT_TRUE(svc.started());
  int fd = connectTo("127.0.0.1", svc.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, goodRequest()));
  ASSERT_TRUE(up.waitRequests(1));
  ::close(fd);
  ASSERT_TRUE(svc.child().waitLine("copy error remote="));
  const std::string body = get(svc.metricsPort(), "/metrics").body;
  EXPECT_NE(body.find("\nquillgate_requests_total{outcome=\"copy_client_error\"} 1\n"),
            std::string::npos);
  EXPECT_NE(body.find("\nquillgate_requests_total{outcome=\"forwarded\"} 0\n"), std::string::npos);
}

// Long answers go through a pipe, not the copy buffer: their bytes are counted all the
// same, each exactly as the client read it.
TEST(Metrics, TheBytesOfLongAnswersAreCounted) {
  Upstream up(Behaviour{.answerBytes = size_t(1) << 20});
  Service svc({{"TARGET_ADDRESS", up.address()}, {"METRICS_ADDR", "127.0.0.1:{metrics}"}});
  ASSERT_TRUE(svc.started());
  size_t read = 0;
  for (int i = 0; i < 2; ++i) {
    Reply r = exchange(svc.port(), goodRequest());
    EXPECT_TRUE(r.closed);
    read += r.bytes.size();
  }
  EXPECT_EQ(read, size_t(2) << 20);
  const std::string body = get(svc.metricsPort(), "/metrics").body;
  EXPECT_NE(body.find("\nquillgate_relayed_bytes_total " + std::to_string(read) + "\n"),
            std::string::npos);
  EXPECT_NE(body.find("\nquillgate_requests_total{outcome=\"forwarded\"} 2\n"), std::string::npos);
}

// A refusal is counted when it is decided, before its lingering close: while the client
// holds the connection open after its wrong-token request, the scrape shows it decided,
// open and lingering; once the read deadline ends the linger, neither.
TEST(Metrics, ALingeringRefusalIsCountedOpenAndLingering) {
  Service svc({{"METRICS_ADDR", "127.0.0.1:{metrics}"}, {"READ_TIMEOUT", "3s"}});
  ASSERT_TRUE(svc.started());
  int fd = connectTo("127.0.0.1", svc.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, goodRequest("hello", "wrong")));
  ASSERT_TRUE(svc.child().waitLine("invalid token remote="));
  auto has = [&](const std::string& series) {
    return get(svc.metricsPort(), "/metrics").body.find("\n" + series + "\n") != std::string::npos;
  };
  EXPECT_TRUE(has("quillgate_connections_accepted_total 1"));
  EXPECT_TRUE(has("quillgate_requests_total{outcome=\"invalid_token\"} 1"));
  EXPECT_TRUE(has("quillgate_connections_open 1"));
  EXPECT_TRUE(has("quillgate_connections_lingering 1"));
  Reply r = readAll(fd, 10s);  // the answer, then our close at the read deadline
  ::close(fd);
  EXPECT_EQ(r.bytes, response("403 Forbidden", "invalid token\n"));
  bool settled = false;
  for (auto end = std::chrono::steady_clock::now() + 5s;
       !settled && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms))
    settled = has("quillgate_connections_open 0") && has("quillgate_connections_lingering 0");
  EXPECT_TRUE(settled);
  EXPECT_TRUE(has("quillgate_requests_total{outcome=\"invalid_token\"} 1"));
}

// Out of descriptors is when the process's figures matter most: the scrape still tells
// how many are open and how much memory is resident, not zeros.
TEST(Metrics, OutOfDescriptorsTheProcessFiguresStillTell) {
  Upstream up;
  ChildOptions opts;
  opts.fileLimit = 64;
  Service svc({{"TARGET_ADDRESS", up.address()}, {"METRICS_ADDR", "127.0.0.1:{metrics}"}}, opts);
  ASSERT_TRUE(svc.started());
  std::vector<int> held;
  for (int i = 0; i < 80; ++i) {
    int fd = connectTo("127.0.0.1", svc.port());
    if (fd >= 0) held.push_back(fd);
  }
  ASSERT_TRUE(svc.child().waitLine("accept error: Too many open files"));
  Http m = get(svc.metricsPort(), "/metrics");
  ASSERT_EQ(m.status, 200);
  auto value = [&](const std::string& name) -> double {
    size_t at = m.body.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stod(m.body.substr(at + name.size() + 2));
  };
  EXPECT_GE(value("process_open_fds"), 60) << m.body;
  EXPECT_GT(value("process_resident_memory_bytes"), 0) << m.body;
  for (int fd : held) ::close(fd);
}

// A drain answers 503 from its start, the listener still serving.
TEST(Metrics, HealthTellsOfADrain) {
  Upstream up(Behaviour{.delayBeforeAnswer = 1500ms});
  Service svc({{"TARGET_ADDRESS", up.address()},
               {"METRICS_ADDR", "127.0.0.1:{metrics}"},
               {"DRAIN_TIMEOUT", "10s"}});
  ASSERT_TRUE(svc.started());
  std::thread slow([&] { exchange(svc.port(), goodRequest()); });
  ASSERT_TRUE(up.waitRequests(1));
  svc.child().signal(SIGTERM);
  ASSERT_TRUE(svc.child().waitLine("draining connections=1"));
  Http h = get(svc.metricsPort(), "/health");
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(h.body, "draining\n");
  slow.join();
}

}  // namespace
