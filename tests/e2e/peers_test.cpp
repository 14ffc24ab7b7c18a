// The service between real peers: nginx, lighttpd and Apache httpd in front, uWSGI
// running a small WSGI application behind, each from a configuration generated into a
// temporary directory, on loopback ports of their own, and stopped by their PIDs.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "harness.h"
#include "sha256.h"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

// Runs the service between a real web server and a real application on loopback, and holds the
// deployment guide to what these runs prove. Config templates are filled into a temporary
// directory, child processes are started and polled until they accept connections, and then
// requests go client, web server, service, application; the reply lists what the application
// received, so the tests compare that with what was sent. The directory has to outlive the
// processes that use it, so each test declares it first. The later tests read the guide, run its
// commands locally and check the order of its steps.
const std::string kPeersDir = QG_PEERS_DIR;
const std::string kTargetURI = "/app/rpc";

// The template with every @NAME@ replaced.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  // Names are replaced in map order, and inserted text is searched for the names still to come:
  // with DIR, SITES, SPARE_PORT and USER, a key for the spare port inside the site text is filled,
  // one for DIR is not. A value must not contain its own key, or the inner loop would find it
  // again without end.
  for (const auto& [name, value] : values) {
    const std::string key = "@" + name + "@";
    for (size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  }
  return text;
}

bool canConnect(const std::string& host, int port) {
  int fd = connectTo(host, port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Tells whether something is accepting on the socket path, which the mere existence of the socket
// file would not show. The path has to fit in sun_path with its terminator; snprintf cuts a longer
// one, so the temporary directory's name must stay short.
bool canConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Polls every 20 ms until the condition holds or the time is up. The limit is looked at only
// between calls, so a slow condition can overrun it, and there is no last try after the deadline.
template <typename F>
bool eventually(F ready, Ms timeout = 15s) {
  for (auto end = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms))
    if (ready()) return true;
  return false;
}

// The WSGI application under uWSGI, on a TCP address or a Unix socket path.
class App {
 public:
  // An address starting with a slash is a Unix socket path, anything else is host:port. The tag
  // gives each kind its own log, so one of each can share a directory. --die-on-term matters for
  // the clean-up: without it uWSGI takes SIGTERM as a request to reload, and stopping it would run
  // into the SIGKILL.
  App(const TempDir& dir, const std::string& address) {
    const std::string tag = address[0] == '/' ? "unix" : "tcp";
    proc_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/uwsgi-core",
                                                               "--plugin-dir",
                                                               "/usr/lib/uwsgi/plugins",
                                                               "--plugin",
                                                               "python3",
                                                               "--master",
                                                               "--die-on-term",
                                                               "--need-app",
                                                               "--processes",
                                                               "4",
                                                               "--threads",
                                                               "4",
                                                               "--buffer-size",
                                                               "65535",
                                                               "--listen",
                                                               "128",
                                                               "--scgi-socket",
                                                               address,
                                                               "--wsgi-file",
                                                               kPeersDir + "/app.py"},
                                      dir.path() + "/uwsgi-" + tag + ".log");
    bool up = eventually([&] {
      if (address[0] == '/') return canConnectUnix(address);
      return canConnect("127.0.0.1", std::stoi(address.substr(address.rfind(':') + 1)));
    });
    EXPECT_TRUE(up) << "uWSGI did not start:\n" << proc_->log();
  }

 private:
  std::unique_ptr<Process> proc_;
};

// A status of 0 means no complete HTTP head came back: the connection failed, or the answer ended
// before its blank line.
struct HttpReply {
  int status = 0;
  std::string body;
};
// Declared ahead of its definition because the web server class below calls it.
HttpReply httpPost(const std::string& host, int port, const std::string& path,
                   const std::string& body);

struct Site {
  std::string listen;     // host:port the web server listens on ([::1]:port for IPv6)
  std::string quillgate;  // 127.0.0.1:port
};

// A web server of the given kind with one site per entry, from the templates in
// tests/e2e/peers.
class WebServer {
 public:
  WebServer(const std::string& kind, const TempDir& dir, const std::vector<Site>& sites)
      : kind_(kind), dir_(dir.path()) {
    const std::string& d = dir.path();
    std::string siteText;
    const std::string siteTemplate = readFile(kPeersDir + "/" + kind + "-site.conf.in");
    for (const Site& s : sites) {
      size_t colon = s.quillgate.rfind(':');
      siteText += fill(siteTemplate, {{"LISTEN", s.listen},
                                      {"QUILLGATE", s.quillgate},
                                      {"QUILLGATE_HOST", s.quillgate.substr(0, colon)},
                                      {"QUILLGATE_PORT", s.quillgate.substr(colon + 1)},
                                      {"ACCESS_LOG", d + "/access.log"},
                                      {"PROXY_LOG", d + "/proxy.log"}});
    }
    // What the guide puts in nginx's http block, for every site.
    const std::string httpPart = kPeersDir + "/" + kind + "-http.conf.in";
    std::map<std::string, std::string> values = {
        {"DIR", d},
        {"HTTP", fs::exists(httpPart) ? readFile(httpPart) : ""},
        {"SITES", siteText},
        {"SPARE_PORT", std::to_string(freePort())},
        {"USER", ::geteuid() == 0 ? "user root;" : ""},
    };
    const std::string conf = d + "/" + kind + ".conf";
    writeFile(conf, fill(readFile(kPeersDir + "/" + kind + "-main.conf.in"), values));
    fs::create_directories(d + "/www");
    fs::create_directories(d + "/upload");

    std::vector<std::string> argv;
    if (kind == "nginx")
      argv = {"/usr/sbin/nginx", "-p", d, "-c", conf, "-e", d + "/nginx-start.log"};
    else if (kind == "lighttpd")
      argv = {"/usr/sbin/lighttpd", "-D", "-f", conf};
    else
      argv = {"/usr/sbin/apache2", "-f", conf, "-DFOREGROUND"};
    proc_ = std::make_unique<Process>(argv, d + "/" + kind + ".out");
    for (const Site& s : sites) {
      size_t colon = s.listen.rfind(':');
      std::string host = s.listen.substr(0, colon);
      if (host.front() == '[') host = host.substr(1, host.size() - 2);
      int port = std::stoi(s.listen.substr(colon + 1));
      EXPECT_TRUE(eventually([&] { return canConnect(host, port); }))
          << kind << " does not listen on " << s.listen << ":\n"
          << proc_->log() << readFile(d + "/" + kind + "-error.log")
          << readFile(d + "/nginx-error.log") << readFile(d + "/httpd-error.log");
    }
  }

  // Stops the server, so its logs are whole.
  void stop() { proc_.reset(); }

  // Asks for a page outside /proxy/, stops the server (so its log is flushed) and
  // checks that the access log holds that request and nothing with the token.
  void expectTokenKeptOutOfAccessLog(int port) {
    // The reply is ignored, since only the log entry matters. It proves that logging works at all;
    // without it an empty log would pass the token check.
    httpPost("127.0.0.1", port, "/elsewhere", "");
    // Ends the server and waits for it, so nothing can be requested through this object
    // afterwards: call this method last. For the token check to mean something, requests carrying
    // the token must have been made before it.
    proc_.reset();
    const std::string log = readFile(dir_ + "/access.log");
    EXPECT_NE(log.find("/elsewhere"), std::string::npos) << kind_ << " logged nothing:\n" << log;
    EXPECT_EQ(log.find(kToken), std::string::npos) << kind_ << " logged the token:\n" << log;
  }

 private:
  std::string kind_, dir_;
  std::unique_ptr<Process> proc_;
};

// An HTTP/1.0 POST (so the answer is never chunked), the body sent from a thread of its
// own while the answer is read, as a browser would.
HttpReply httpPost(const std::string& host, int port, const std::string& path,
                   const std::string& body) {
  HttpReply out;
  int fd = connectTo(host, port);
  if (fd < 0) return out;
  std::string head = "POST " + path +
                     " HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/octet-stream\r\n"
                     "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  // A server may answer and stop reading while a large body is still on its way. Sending from the
  // reading thread could then block on full buffers with the answer unread.
  std::thread sender([&] {
    if (sendAll(fd, head)) sendAll(fd, body);
  });
  Reply r = readAll(fd, 60s);
  // The join comes before the close: the sender uses fd, head and body by reference, and a
  // descriptor closed under it could be reused by another connection.
  sender.join();
  ::close(fd);
  // In "HTTP/1.1 403 Forbidden" the first space is at index 8, so atoi reads from index 9 and
  // stops after 403. The body starts 4 bytes after the start of the blank-line marker, past its
  // two CR LF pairs.
  size_t sp = r.bytes.find(' ');
  size_t end = r.bytes.find("\r\n\r\n");
  if (sp == std::string::npos || end == std::string::npos) return out;
  out.status = std::atoi(r.bytes.c_str() + sp + 1);
  out.body = r.bytes.substr(end + 4);
  return out;
}

// The application's answer: NAME=value lines in the order it received them.
std::vector<std::pair<std::string, std::string>> parseEnv(const std::string& body) {
  // Kept as a list, not a map, because the order is checked and a repeated name should stay
  // visible. Lines are split at their first equals sign, so A=b=c gives A and b=c; lines without
  // one are dropped.
  std::vector<std::pair<std::string, std::string>> vars;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) vars.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return vars;
}

// Returns the first match. A variable that is absent gives nullopt, which differs from one present
// with an empty value; the checks on PATH_INFO and QUERY_STRING depend on that difference.
std::optional<std::string> lookup(const std::vector<std::pair<std::string, std::string>>& vars,
                                  const std::string& name) {
  for (const auto& [n, v] : vars)
    if (n == name) return v;
  return std::nullopt;
}

// The same size and seed give the same bytes on each run, so a failure can be repeated. The low 8
// bits of each number are kept, so zeros and line ends can occur, as in a binary upload.
std::string randomBody(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

// Checks one reply of the application against the body sent. The fatal assertions come first
// because the indexing below needs at least two variables; they leave only this function, and the
// calling test goes on.
void expectForwarded(const HttpReply& r, const std::string& body) {
  ASSERT_EQ(r.status, 200) << r.body;
  auto vars = parseEnv(r.body);
  ASSERT_GE(vars.size(), 2u) << r.body;
  using Var = std::pair<std::string, std::string>;
  // SCGI requires CONTENT_LENGTH to be the first header, so its position is checked as well as its
  // value.
  EXPECT_EQ(vars[0], Var("CONTENT_LENGTH", std::to_string(body.size())));
  EXPECT_EQ(vars[1], Var("SCGI", "1"));
  // The client asked for a path under /proxy/ with the token in it; the application must see the
  // configured target instead, in each variable that carries the path.
  for (const char* name : {"REQUEST_URI", "DOCUMENT_URI", "SCRIPT_NAME"})
    EXPECT_EQ(lookup(vars, name), kTargetURI) << name;
  // Comparing with an empty string demands that the variables are present and empty. Callers send
  // ?a=1&b=2, so this also shows that the client's query does not get through.
  for (const char* name : {"PATH_INFO", "QUERY_STRING"}) EXPECT_EQ(lookup(vars, name), "") << name;
  // Length and hash stand in for the body itself, so megabytes of binary data need not travel back
  // inside a text reply.
  EXPECT_EQ(lookup(vars, "body_length"), std::to_string(body.size()));
  EXPECT_EQ(lookup(vars, "body_sha256"), sha256Hex(body));
}

class Peers : public ::testing::TestWithParam<std::string> {
 protected:
  static std::string site(int port) { return "127.0.0.1:" + std::to_string(port); }
  static std::string at(const Service& s) { return site(s.port()); }
};

TEST_P(Peers, RequestsArriveIntactOverTcpUnixAndIPv6) {
  TempDir dir("qg-peers");
  const std::string sock = dir.path() + "/app.sock";
  const int appPort = freePort();
  App tcpApp(dir, site(appPort));
  App unixApp(dir, sock);
  Service viaTcp({{"TARGET_ADDRESS", site(appPort)}, {"TARGET_URI", kTargetURI}});
  Service viaUnix(
      {{"TARGET_NETWORK", "unix"}, {"TARGET_ADDRESS", sock}, {"TARGET_URI", kTargetURI}});
  const int p1 = freePort(), p2 = freePort(), p6 = freePort();
  std::vector<Site> sites = {{site(p1), at(viaTcp)}, {site(p2), at(viaUnix)}};
  const bool v6 = haveIPv6Loopback();
  if (v6) sites.push_back({"[::1]:" + std::to_string(p6), at(viaTcp)});
  WebServer web(GetParam(), dir, sites);

  const std::string body = randomBody(5 << 20, 1);
  const std::string path = "/proxy/" + kToken + "?a=1&b=2";
  {
    SCOPED_TRACE("tcp upstream");
    expectForwarded(httpPost("127.0.0.1", p1, path, body), body);
  }
  {
    SCOPED_TRACE("unix upstream");
    expectForwarded(httpPost("127.0.0.1", p2, path, body), body);
  }
  if (v6) {
    SCOPED_TRACE("IPv6 client");
    expectForwarded(httpPost("::1", p6, path, "from v6"), "from v6");
  }
  web.expectTokenKeptOutOfAccessLog(p1);
}

TEST_P(Peers, RefusalsReachTheClientWhole) {
  TempDir dir("qg-peers");
  DeadPort dead;
  const int deadPort = dead.port();
  Service plain({{"TARGET_ADDRESS", site(deadPort)}});
  Service small({{"TARGET_ADDRESS", site(deadPort)}, {"MAX_CONTENT_BYTES", "1048576"}});
  Service blocked({{"TARGET_ADDRESS", site(deadPort)}, {"ALLOW_NET", "10.0.0.0/8"}});
  const int pPlain = freePort(), pSmall = freePort(), pBlocked = freePort();
  WebServer web(
      GetParam(), dir,
      {{site(pPlain), at(plain)}, {site(pSmall), at(small)}, {site(pBlocked), at(blocked)}});

  const std::string big = randomBody(5 << 20, 2);
  struct Case {
    const char* name;
    int port;
    std::string path, body;
    int status;
    std::string text;
  } cases[] = {
      {"wrong token", pPlain, "/proxy/" + kToken + "x", "x", 403, "invalid token\n"},
      {"missing token", pPlain, "/proxy/", "x", 403, "invalid token\n"},
      {"source refused", pBlocked, "/proxy/" + kToken, "x", 403, "source ip not allowed\n"},
      {"source refused, body unread", pBlocked, "/proxy/" + kToken, randomBody(256 << 10, 3), 403,
       "source ip not allowed\n"},
      {"body too large", pSmall, "/proxy/" + kToken, big, 400, "invalid content length\n"},
      {"upstream down", pPlain, "/proxy/" + kToken, "x", 502, "upstream connect failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Again and again: an answer cut short by a reset shows only now and then.
    for (int i = 0; i < 5; ++i) {
      HttpReply r = httpPost("127.0.0.1", c.port, c.path, c.body);
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(r.body, c.text);
    }
  }
  web.expectTokenKeptOutOfAccessLog(pPlain);
}

TEST_P(Peers, FiftyConcurrentClients) {
  TempDir dir("qg-peers");
  const int appPort = freePort();
  App app(dir, site(appPort));
  Service svc({{"TARGET_ADDRESS", site(appPort)}, {"TARGET_URI", kTargetURI}});
  const int port = freePort();
  WebServer web(GetParam(), dir, {{site(port), at(svc)}});

  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 50; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 20; ++i) {
        std::string body = randomBody(300, unsigned(c * 100 + i));
        HttpReply r = httpPost("127.0.0.1", port, "/proxy/" + kToken, body);
        auto vars = parseEnv(r.body);
        if (r.status == 200 && lookup(vars, "body_sha256") == sha256Hex(body)) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 1000);
}

// nginx's log of /proxy/, in the guide's format: a line for each request, admitted or
// refused, with the client, the method, the status and the sizes, and never the token,
// which the path carries, and the Referer of a page under /proxy/ too.
TEST(Nginx, ProxyLogRecordsWhoWithoutTheToken) {
  TempDir dir;
  Upstream upstream;
  Service svc({{"TARGET_ADDRESS", upstream.address()}});
  const int port = freePort();
  WebServer web("nginx", dir,
                {{"127.0.0.1:" + std::to_string(port), "127.0.0.1:" + std::to_string(svc.port())}});
  const struct {
    std::string path;
    size_t bodyBytes;
    int status;
    size_t answerBytes;
  } cases[] = {{"/proxy/" + kToken + "?q=1", 5000, 200, 2},  // "ok"
               {"/proxy/" + kToken + "x", 100, 403, 14}};    // "invalid token\n"
  for (const auto& c : cases) {
    const std::string request = "POST " + c.path + " HTTP/1.0\r\nHost: localhost\r\n" +
                                "Referer: http://localhost/proxy/" + kToken + "\r\n" +
                                "Content-Length: " + std::to_string(c.bodyBytes) + "\r\n\r\n" +
                                std::string(c.bodyBytes, 'b');
    const int fd = connectTo("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, request));
    const Reply r = readAll(fd, 10s);
    ::close(fd);
    EXPECT_EQ(r.bytes.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << r.bytes;
  }
  web.stop();
  const std::string log = readFile(dir.path() + "/proxy.log");
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), std::size(cases)) << log;
  static const std::regex entry(R"(^\S+ 127\.0\.0\.1 POST (\d{3}) (\d+) (\d+) \d+\.\d{3}$)");
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, entry));
    EXPECT_EQ(std::stoi(m[1]), cases[i].status);
    EXPECT_GT(std::stoul(m[2]), cases[i].bodyBytes);  // the request with its headers
    EXPECT_EQ(std::stoul(m[3]), cases[i].answerBytes);
  }
  EXPECT_EQ(log.find(kToken), std::string::npos) << "the token in nginx's log:\n" << log;
  EXPECT_EQ(log.find("/proxy/"), std::string::npos) << log;
}

// The values reach the tests as the kind of web server, and the last argument uses them as test
// names too, so they must consist of characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(WebServers, Peers, ::testing::Values("nginx", "lighttpd", "apache"),
                         [](const auto& info) { return info.param; });

}  // namespace

namespace {

// The deployment guide shows the very sites these tests run, with everyday values.
TEST(Docs, DeployGuideShowsTheTestedSites) {
  const std::string guide = readFile(QG_DOCS_DIR "/deploy.md");
  const std::map<std::string, std::string> listen = {
      {"nginx", "80"}, {"lighttpd", ":80"}, {"apache", "*:80"}};
  for (const auto& [kind, address] : listen) {
    std::string site = fill(readFile(kPeersDir + "/" + kind + "-site.conf.in"),
                            {{"LISTEN", address},
                             {"QUILLGATE", "127.0.0.1:5050"},
                             {"QUILLGATE_HOST", "127.0.0.1"},
                             {"QUILLGATE_PORT", "5050"},
                             {"ACCESS_LOG", "/var/log/apache2/access.log"},
                             {"PROXY_LOG", "/var/log/nginx/quillgate.log"}});
    EXPECT_NE(guide.find(site), std::string::npos)
        << "docs/deploy.md does not show the tested " << kind << " site:\n"
        << site;
  }
  const std::string http = readFile(kPeersDir + "/nginx-http.conf.in");
  EXPECT_NE(guide.find("```nginx\n" + http + "```"), std::string::npos)
      << "docs/deploy.md does not show the tested nginx log format:\n"
      << http;
}

}  // namespace

namespace {

// The shell commands of the deployment guide, each as one line (continuations joined,
// comments dropped), or whole for a script (a block starting with #!).
std::vector<std::string> guideCommands(const std::string& guide) {
  std::vector<std::string> out;
  for (size_t at = 0; (at = guide.find("```sh\n", at)) != std::string::npos;) {
    // 6 is the length of the opening fence with its line end. If no closing fence follows, the
    // length passed to substr is huge and the block runs to the end of the guide.
    at += 6;
    std::string block = guide.substr(at, guide.find("```", at) - at);
    if (block.rfind("#!", 0) == 0) {
      out.push_back(block);
      continue;
    }
    // Removes the backslash, the line end and the indentation after it, but keeps the space before
    // the backslash: "uwsgi \" followed by an indented "--master" becomes "uwsgi --master".
    for (size_t j; (j = block.find("\\\n")) != std::string::npos;) {
      size_t k = j + 2;
      while (k < block.size() && block[k] == ' ') ++k;
      block.replace(j, k - j, "");
    }
    std::istringstream in(block);
    for (std::string line; std::getline(in, line);) {
      // Only a # after two spaces starts a comment, so one after a single space stays part of the
      // command. A line that is nothing but a comment at the margin is kept too, and would then
      // fail as an unknown command.
      line = line.substr(0, line.find("  #"));
      while (!line.empty() && line.back() == ' ') line.pop_back();
      if (!line.empty()) out.push_back(line);
    }
  }
  return out;
}

// Unlike fill, it takes plain text as keys and steps past what it inserted. That lets a
// replacement contain its own key, as app.py does when it becomes a full path ending in app.py.
// Keys apply in sorted order, and later ones also see text inserted earlier.
std::string replaced(std::string text, const std::map<std::string, std::string>& with) {
  for (const auto& [from, to] : with)
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
      text.replace(at, from.size(), to);
  return text;
}

// Whether this process could set its descriptor limit to `n`, soft and hard.
bool canRaiseFileLimitTo(rlim_t n) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit lim{n, n};
    ::_exit(::setrlimit(RLIMIT_NOFILE, &lim) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Every command the guide shows is either run here, on loopback and in a temporary
// directory with this machine's user and group in place of the guide's, or named with
// the reason it is not.
TEST(Docs, DeployGuideCommandsWork) {
  const std::string guide = readFile(QG_DOCS_DIR "/deploy.md");
  const std::vector<std::string> shown = guideCommands(guide);
  TempDir dir("qg-peers");
  // By name: uWSGI's --chown-socket takes names only.
  const passwd* pw = ::getpwuid(::geteuid());
  const group* gr = ::getgrgid(::getegid());
  ASSERT_TRUE(pw && gr);
  const std::string user = pw->pw_name, group = gr->gr_name;
  const int appPort = freePort();
  const std::map<std::string, std::string> local = {
      {"127.0.0.1:5000", "127.0.0.1:" + std::to_string(appPort)},
      {"app.py", kPeersDir + "/app.py"},
      {"/run/app", dir.path() + "/run-app"},
      {"--uid app --gid app", "--uid " + user + " --gid " + group},
      {"app:quillgate-app", user + ":" + group},
      {"-o app -g quillgate-app", "-o " + user + " -g " + group},
      {"uwsgi ", "uwsgi-core --plugin-dir /usr/lib/uwsgi/plugins "},
  };
  auto run = [&](const std::string& cmd, const std::string& tag) {
    return std::make_unique<Process>(
        std::vector<std::string>{"/bin/sh", "-c", "exec " + replaced(cmd, local)},
        dir.path() + "/" + tag + ".log");
  };
  // The application answers through the service as the guide sets it up.
  auto expectServed = [&](const Service::Env& env) {
    Service svc(env);
    Reply r = e2e::exchange(svc.port(), goodRequest("ping"));
    EXPECT_NE(r.bytes.find("REQUEST_URI=/RPC2\n"), std::string::npos) << r.bytes;
    EXPECT_NE(r.bytes.find("body_length=4\n"), std::string::npos) << r.bytes;
  };

  std::vector<std::unique_ptr<Process>> keep;
  std::map<std::string, std::string> unixSettings;
  std::set<std::string> covered;
  for (const std::string& cmd : shown) {
    SCOPED_TRACE(cmd);
    std::string kind;
    if (cmd.rfind("uwsgi ", 0) == 0 && cmd.find("--scgi-socket 127.0.0.1:5000") != cmd.npos) {
      kind = "uwsgi over TCP";
      keep.push_back(run(cmd, "uwsgi-tcp"));
      EXPECT_TRUE(eventually([&] { return canConnect("127.0.0.1", appPort); }))
          << keep.back()->log();
      expectServed({{"TARGET_ADDRESS", local.at("127.0.0.1:5000")}});
    } else if (cmd.rfind("install -d ", 0) == 0) {
      kind = "socket directory";
      keep.push_back(run(cmd, "install"));
      EXPECT_TRUE(eventually([&] { return fs::is_directory(local.at("/run/app")); }));
    } else if (cmd.rfind("uwsgi ", 0) == 0 && cmd.find("/run/app/scgi.sock") != cmd.npos) {
      kind = "uwsgi over a Unix socket";
      keep.push_back(run(cmd, "uwsgi-unix"));
      const std::string sock = replaced("/run/app/scgi.sock", local);
      EXPECT_TRUE(eventually([&] { return canConnectUnix(sock); })) << keep.back()->log();
      struct stat st {};
      EXPECT_EQ(::stat(sock.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0660u);
    } else if (cmd.rfind("TARGET_", 0) == 0) {
      kind = "Unix-socket settings";
      size_t eq = cmd.find('=');
      unixSettings[cmd.substr(0, eq)] = replaced(cmd.substr(eq + 1), local);
      if (unixSettings.size() == 2) expectServed(unixSettings);
    } else if (cmd.rfind("METRICS_ADDR=", 0) == 0) {
      // The metrics setting, on a port of the test's own: the health check answers.
      kind = "metrics setting";
      const std::string addr = cmd.substr(cmd.find('=') + 1);
      ASSERT_EQ(addr.rfind("127.0.0.1:", 0), 0u);
      const int port = freePort();
      Service svc({{"METRICS_ADDR", "127.0.0.1:" + std::to_string(port)}});
      EXPECT_TRUE(svc.child().waitLine("metrics listening=127.0.0.1:" + std::to_string(port)));
      Reply r = e2e::exchange(port, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(r.bytes.substr(0, 15), "HTTP/1.1 200 OK") << r.bytes;
    } else if (cmd == "promtool check rules quillgate.rules.yml") {
      kind = "alerting rules check";
      if (::access("/usr/bin/promtool", X_OK) != 0) {
        ADD_FAILURE() << "promtool is missing: scripts/setup installs Debian's prometheus";
        continue;
      }
      Process check({"/bin/sh", "-c", "cd " QG_DOCS_DIR "/../contrib/prometheus && exec " + cmd},
                    dir.path() + "/promtool.log");
      auto st = check.wait();
      EXPECT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0)
          << readFile(dir.path() + "/promtool.log");
    } else if (cmd.find("quillgate-hold") != cmd.npos || cmd == "sv hup quillgate") {
      // The restart recipe without systemd: run under nginx by Docs.RestartsWithoutSystemd*.
      continue;
    } else if (cmd.rfind("#!/bin/sh\n", 0) == 0) {
      // The supervisor's run script, with settings of the test's own.
      kind = "run script";
      Upstream stub;
      const int port = freePort();
      writeFile(dir.path() + "/quillgate.env",
                "TOKEN=" + kToken + "\nLISTEN_ADDR=127.0.0.1:" + std::to_string(port) +
                    "\nTARGET_ADDRESS=" + stub.address() + "\n");
      const std::string script = replaced(
          cmd, {{"/etc/quillgate/quillgate.env", dir.path() + "/quillgate.env"},
                {"--reuid=quillgate --regid=quillgate", "--reuid=" + user + " --regid=" + group},
                {"/usr/sbin/quillgate", quillgateBin()}});
      writeFile(dir.path() + "/run", script);
      Process svc({"/bin/sh", dir.path() + "/run"}, dir.path() + "/run.log");
      EXPECT_TRUE(eventually([&] {
        return svc.log().find("quillgate listening=") != std::string::npos;
      })) << svc.log();
      Reply r = e2e::exchange(port, goodRequest("ping"));
      EXPECT_EQ(r.bytes, "Status: 200 OK\r\n\r\nok") << svc.log();
      // As hardened as the script says: no capabilities, none to gain, the unit's
      // descriptor limit, no core file.
      const std::string proc = "/proc/" + std::to_string(svc.pid());
      const std::string status = readFile(proc + "/status");
      for (const char* line :
           {"\nNoNewPrivs:\t1\n", "\nCapPrm:\t0000000000000000\n", "\nCapEff:\t0000000000000000\n",
            "\nCapBnd:\t0000000000000000\n", "\nCapAmb:\t0000000000000000\n"})
        EXPECT_NE(status.find(line), std::string::npos) << line << status;
      const std::string limits = readFile(proc + "/limits");
      // Where even root may not raise its hard limit (a container without
      // CAP_SYS_RESOURCE), the script goes on with the limit it was given.
      if (canRaiseFileLimitTo(65536)) {
        EXPECT_TRUE(std::regex_search(limits, std::regex(R"(\nMax open files +65536 +65536 )")))
            << limits;
      }
      EXPECT_TRUE(std::regex_search(limits, std::regex(R"(\nMax core file size +0 +0 )")))
          << limits;
    } else {
      // Shown, not run here: each changes the machine (packages, units, users) or needs
      // an operator; scripts/test builds and checks the package these lines install, and
      // Docs.UnixSocketKeepsTheWebServerOut makes the users and groups.
      static const std::set<std::string> notRun = {
          "cmake --preset ci && cmake --build --preset ci",
          "(cd build/ci && cpack -G DEB -B pkg)",
          "apt install ./build/ci/pkg/quillgate_*.deb",
          "editor /etc/quillgate/quillgate.env",
          "systemctl enable --now quillgate",
          "journalctl -u quillgate",
          "systemctl stop quillgate",
          "systemctl enable --now quillgate.socket",
          "systemctl start quillgate",
          "systemctl show -p Listen quillgate.socket",
          "journalctl -u quillgate -g 'quillgate listening=' -n 1",
          "systemctl disable --now quillgate.socket",
          "systemctl restart quillgate",
          "apt remove quillgate",
          "apt purge quillgate",
          "adduser --system --group --no-create-home app",
          "adduser --system --group --no-create-home --home /nonexistent quillgate",
          "addgroup --system quillgate-app",
          "adduser quillgate quillgate-app",
          "sv -w 40 stop quillgate",
          "rm /etc/service/quillgate",
          "deluser --system quillgate",
          "delgroup --system quillgate-app",
      };
      EXPECT_TRUE(notRun.count(cmd)) << "a command the test neither runs nor knows";
      continue;
    }
    covered.insert(kind);
  }
  EXPECT_EQ(covered,
            (std::set<std::string>{"uwsgi over TCP", "socket directory", "uwsgi over a Unix socket",
                                   "Unix-socket settings", "run script", "metrics setting",
                                   "alerting rules check"}))
      << "a command the test runs is no longer shown";
}

// A section of the deployment guide, from its heading to the next.
std::string guideSection(const std::string& guide, const std::string& title) {
  const size_t from = guide.find("\n### " + title + "\n");
  EXPECT_NE(from, std::string::npos) << "no section " << title;
  if (from == std::string::npos) return "";
  const size_t to = std::min(guide.find("\n## ", from + 1), guide.find("\n### ", from + 1));
  return guide.substr(from, to - from);
}

// Whether a process of these ids can connect to the Unix socket: 0, or connect's errno.
int connectAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
      ::_exit(255);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The same for a user of the system, with the groups a login gives it.
int connectAs(const std::string& user, const std::string& path) {
  const passwd* pw = ::getpwnam(user.c_str());
  if (!pw) return -1;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  std::vector<gid_t> groups(256);
  int n = int(groups.size());
  if (::getgrouplist(user.c_str(), gid, groups.data(), &n) < 0) return -1;
  groups.resize(size_t(n));
  return connectAs(uid, gid, groups, path);
}

// Users and groups made by a test, removed however it ends (after the processes that run
// as them, which are declared later).
struct ScratchAccounts {
  ~ScratchAccounts() {
    auto remove = [](const std::string& cmd) {
      EXPECT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
    };
    for (const std::string& u : users)
      if (::getpwnam(u.c_str())) remove("userdel " + u);
    for (const std::string& g : groups)
      if (::getgrnam(g.c_str())) remove("groupdel " + g);
  }
  std::vector<std::string> users, groups;
};

// The Unix-socket recipe, followed as written, as root, with users and groups made under
// names of the test's own: the socket is the application's and quillgate's alone. The web
// server's user cannot connect to it, and so cannot talk to the application without the
// token; quillgate serves through it, run as the guide runs it without systemd, and as
// the unit's dynamic user with the drop-in's group.
TEST(Docs, UnixSocketKeepsTheWebServerOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: it makes the guide's users and groups";
  const passwd* web = ::getpwnam("www-data");
  ASSERT_NE(web, nullptr) << "no www-data, the web servers' user on Debian";
  const std::string guide = readFile(QG_DOCS_DIR "/deploy.md");
  const std::string unixPart = guideSection(guide, "Over a Unix socket");
  const std::vector<std::string> withoutSystemd =
      guideCommands(guideSection(guide, "Without systemd"));

  TempDir dir;
  // Only the recipe's own directory may keep anyone out.
  fs::permissions(dir.path(), fs::perms(0755));
  const std::string d = dir.path();
  const std::string tag = std::to_string(::getpid());
  const std::string appUser = "qgt-app-" + tag, serviceUser = "qgt-qg-" + tag,
                    socketGroup = "qgt-grp-" + tag;
  // Copies every user may read: the source tree may sit under a home of mode 0700.
  fs::copy_file(kPeersDir + "/app.py", d + "/app.py");
  fs::copy_file(quillgateBin(), d + "/quillgate");
  fs::permissions(d + "/app.py", fs::perms(0644));
  fs::permissions(d + "/quillgate", fs::perms(0755));
  auto here = [&](std::string cmd) {
    cmd = replaced(cmd, {{"/run/app", "@RUN@"},
                         {"app.py", "@APP_PY@"},
                         {"quillgate-app", "@GROUP@"},
                         {"/etc/quillgate/quillgate.env", "@ENV@"},
                         {"/usr/sbin/quillgate", "@BIN@"}});
    cmd = std::regex_replace(cmd, std::regex(R"(\bapp\b)"), appUser);
    cmd = std::regex_replace(cmd, std::regex(R"(\bquillgate\b)"), serviceUser);
    if (cmd.rfind("uwsgi ", 0) == 0)
      cmd.replace(0, 6, "uwsgi-core --plugin-dir /usr/lib/uwsgi/plugins ");
    return replaced(cmd, {{"@RUN@", d + "/run-app"},
                          {"@APP_PY@", d + "/app.py"},
                          {"@GROUP@", socketGroup},
                          {"@ENV@", d + "/quillgate.env"},
                          {"@BIN@", d + "/quillgate"}});
  };
  auto step = [&](const std::string& cmd) {
    const std::string log = d + "/steps.log";
    EXPECT_EQ(std::system(("(" + here(cmd) + ") >>" + log + " 2>&1").c_str()), 0)
        << here(cmd) << "\n"
        << readFile(log);
  };

  ScratchAccounts accounts;
  accounts.users = {appUser, serviceUser};
  accounts.groups = {appUser, serviceUser, socketGroup};
  std::unique_ptr<Process> app;
  std::map<std::string, std::string> settings;
  const std::string sock = here("/run/app/scgi.sock");
  // The service's user comes first, as on the page.
  const auto makeUser =
      std::find_if(withoutSystemd.begin(), withoutSystemd.end(), [](const std::string& c) {
        return c.rfind("adduser --system ", 0) == 0 && c.ends_with(" quillgate");
      });
  ASSERT_NE(makeUser, withoutSystemd.end()) << "the guide makes no user for the service";
  step(*makeUser);
  for (const std::string& cmd : guideCommands(unixPart)) {
    SCOPED_TRACE(cmd);
    if (cmd.rfind("adduser ", 0) == 0 || cmd.rfind("addgroup ", 0) == 0 ||
        cmd.rfind("install -d ", 0) == 0) {
      step(cmd);
    } else if (cmd.rfind("uwsgi ", 0) == 0) {
      app = std::make_unique<Process>(
          std::vector<std::string>{"/bin/sh", "-c", "exec " + here(cmd)}, d + "/uwsgi.log");
      ASSERT_TRUE(eventually([&] { return fs::exists(sock); })) << app->log();
    } else if (cmd.rfind("TARGET_", 0) == 0) {
      const size_t eq = cmd.find('=');
      settings[cmd.substr(0, eq)] = here(cmd.substr(eq + 1));
    } else {
      ADD_FAILURE() << "a step of the recipe this test does not know";
    }
  }
  ASSERT_TRUE(app);
  ASSERT_EQ(settings.size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  ASSERT_TRUE(eventually([&] { return connectAs(appUser, sock) == 0; })) << app->log();

  EXPECT_EQ(connectAs("www-data", sock), EACCES) << "the web server's user reaches the app";
  EXPECT_EQ(connectAs(serviceUser, sock), 0) << "the service's user cannot reach the app";
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  const group* socketGr = ::getgrnam(socketGroup.c_str());
  EXPECT_TRUE(socketGr && st.st_gid == socketGr->gr_gid)
      << "not the socket's group: " << socketGroup;

  auto expectServed = [&](int port, Process& svc) {
    Reply r = e2e::exchange(port, goodRequest("ping"));
    EXPECT_NE(r.bytes.find("REQUEST_URI=/RPC2\n"), std::string::npos) << r.bytes << svc.log();
    EXPECT_NE(r.bytes.find("body_length=4\n"), std::string::npos) << r.bytes;
  };
  {
    SCOPED_TRACE("without systemd: the run script");
    const auto script =
        std::find_if(withoutSystemd.begin(), withoutSystemd.end(),
                     [](const std::string& c) { return c.rfind("#!/bin/sh\n", 0) == 0; });
    ASSERT_NE(script, withoutSystemd.end());
    const int port = freePort();
    std::string env = "TOKEN=" + kToken + "\nLISTEN_ADDR=127.0.0.1:" + std::to_string(port) + "\n";
    for (const auto& [name, value] : settings) env += name + "=" + value + "\n";
    writeFile(d + "/quillgate.env", env);
    fs::permissions(d + "/quillgate.env", fs::perms(0600));
    writeFile(d + "/run", here(*script));
    Process svc({"/bin/sh", d + "/run"}, d + "/run.log");
    ASSERT_TRUE(eventually([&] {
      return svc.log().find("quillgate listening=") != std::string::npos;
    })) << svc.log();
    const std::string status = readFile("/proc/" + std::to_string(svc.pid()) + "/status");
    const passwd* pw = ::getpwnam(serviceUser.c_str());
    ASSERT_NE(pw, nullptr);
    const std::string uid = std::to_string(pw->pw_uid);
    EXPECT_NE(status.find("\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n"),
              std::string::npos)
        << status;
    expectServed(port, svc);
  }
  {
    SCOPED_TRACE("under systemd: a dynamic user with the drop-in's group");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        unixPart, m, std::regex("```ini\n\\[Service\\]\nSupplementaryGroups=(\\S+)\n```")));
    const group* gr = ::getgrnam(here(m[1]).c_str());
    ASSERT_NE(gr, nullptr) << m[1];
    // A number with no user or group, as systemd picks for a dynamic user.
    uid_t id = 61184 + uid_t(::getpid() % 4000);
    while (::getpwuid(id) || ::getgrgid(id)) ++id;
    const std::string ids = std::to_string(id);
    EXPECT_EQ(connectAs(id, id, {}, sock), EACCES) << "reached without the group";
    EXPECT_EQ(connectAs(id, id, {gr->gr_gid}, sock), 0);
    const int port = freePort();
    std::vector<std::string> argv = {"/usr/bin/env", "-i", "TOKEN=" + kToken,
                                     "LISTEN_ADDR=127.0.0.1:" + std::to_string(port)};
    for (const auto& [name, value] : settings) argv.push_back(name + "=" + value);
    argv.insert(argv.end(),
                {"/usr/bin/setpriv", "--reuid=" + ids, "--regid=" + ids,
                 "--groups=" + std::to_string(gr->gr_gid), "--inh-caps=-all", d + "/quillgate"});
    Process svc(argv, d + "/dynamic.log");
    ASSERT_TRUE(eventually([&] {
      return svc.log().find("quillgate listening=") != std::string::npos;
    })) << svc.log();
    expectServed(port, svc);
  }
  {
    SCOPED_TRACE("removed as the guide says, the application stopped first");
    app.reset();
    for (const std::string& cmd : guideCommands(guideSection(guide, "Removing")))
      if (cmd.rfind("deluser ", 0) == 0 || cmd.rfind("delgroup ", 0) == 0) step(cmd);
    EXPECT_EQ(::getpwnam(serviceUser.c_str()), nullptr);
    EXPECT_EQ(::getgrnam(serviceUser.c_str()), nullptr);
    EXPECT_EQ(::getgrnam(socketGroup.c_str()), nullptr);
  }
}

// Steps shown, not run, whose order matters: the socket cannot bind the address while
// the service listens there itself, a purge follows the removal, and without systemd the
// service stops before its binary and its user go.
TEST(Docs, DeployGuideStepsInOrder) {
  const std::vector<std::string> shown = guideCommands(readFile(QG_DOCS_DIR "/deploy.md"));
  const std::vector<std::string> steps[] = {
      {"systemctl stop quillgate", "systemctl enable --now quillgate.socket",
       "systemctl start quillgate", "systemctl show -p Listen quillgate.socket",
       "journalctl -u quillgate -g 'quillgate listening=' -n 1"},
      {"apt remove quillgate", "apt purge quillgate"},
      {"sv -w 40 stop quillgate", "rm /etc/service/quillgate", "apt purge quillgate",
       "deluser --system quillgate", "delgroup --system quillgate-app"},
  };
  for (const auto& run : steps)
    EXPECT_NE(std::search(shown.begin(), shown.end(), run.begin(), run.end()), shown.end())
        << "not shown one after another, from: " << run.front();
}

}  // namespace

namespace {

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// The guide's restart recipe for a supervisor that holds no socket, set up as shown: the
// supervisor's run script starting quillgate-hold, whose start script is the run script
// of the section before, the shipped settings file, and nginx in front as the guide
// configures it. Signals go where `sv hup` and `sv down` send them: to the run script's
// process, the holder.
class HeldService {
 public:
  HeldService(const TempDir& dir, const std::string& target) : dir_(dir.path()) {
    const std::string guide = readFile(QG_DOCS_DIR "/deploy.md");
    std::string run, start;
    for (const std::string& cmd : guideCommands(guide)) {
      if (cmd.rfind("#!/bin/sh\n", 0) != 0) continue;
      (cmd.find("quillgate-hold") != std::string::npos ? run : start) = cmd;
    }
    EXPECT_NE(run.find("/etc/sv/quillgate/start"), std::string::npos) << run;
    EXPECT_NE(start.find("/usr/sbin/quillgate\n"), std::string::npos) << start;
    port = freePort();
    settings(kToken, target);
    const passwd* pw = ::getpwuid(::geteuid());
    const group* gr = ::getgrgid(::getegid());
    start = std::regex_replace(start, std::regex("--reuid=[^ \n]+"),
                               "--reuid=" + std::string(pw->pw_name));
    start = std::regex_replace(start, std::regex("--regid=[^ \n]+"),
                               "--regid=" + std::string(gr->gr_name));
    start = std::regex_replace(start, std::regex("--groups=[^ \n]+"),
                               "--groups=" + std::string(gr->gr_name));
    writeFile(dir_ + "/start", replaced(start, {{"/etc/quillgate/quillgate.env", dir_ + "/env"},
                                                {"/usr/sbin/quillgate", quillgateBin()}}));
    ::chmod((dir_ + "/start").c_str(), 0755);
    writeFile(dir_ + "/run", replaced(run, {{"/etc/quillgate/quillgate.env", dir_ + "/env"},
                                            {"/etc/sv/quillgate/start", dir_ + "/start"},
                                            {"/usr/sbin/quillgate-hold", QG_HOLD_BIN}}));
    proc_ = std::make_unique<Process>(std::vector<std::string>{"/bin/sh", dir_ + "/run"},
                                      dir_ + "/run.log");
    EXPECT_TRUE(waitLog("quillgate listening=127.0.0.1:" + std::to_string(port), 1)) << log();
  }
  ~HeldService() {
    proc_.reset();  // SIGTERM to the holder, which passes it on
    EXPECT_EQ(log().find(kToken), std::string::npos) << "token in the log:\n" << log();
  }

  // The shipped settings file, with the token and addresses of the test's own.
  void settings(const std::string& token, const std::string& target) {
    std::string text = readFile(QG_SOURCE_DIR "/contrib/quillgate.env");
    text = replaced(text, {{"\nTOKEN=\n", "\nTOKEN=" + token + "\n"}});
    writeFile(dir_ + "/env", text + "LISTEN_ADDR=127.0.0.1:" + std::to_string(port) +
                                 "\nTARGET_ADDRESS=" + target + "\n");
  }
  void signal(int sig) { ::kill(proc_->pid(), sig); }
  std::string log() const { return readFile(dir_ + "/run.log"); }
  bool waitLog(const std::string& part, size_t times, Ms timeout = 15s) {
    return eventually([&] { return count(log(), part) >= times; }, timeout);
  }
  // Restarts as `sv hup quillgate` does; true once the new process serves and the old
  // one has drained.
  bool restart() {
    const std::string before = log();
    const size_t replacedLines = count(before, "hold replaced pid="),
                 drained = count(before, "drained left=0");
    signal(SIGHUP);
    return waitLog("hold replaced pid=", replacedLines + 1) &&
           waitLog("drained left=0", drained + 1);
  }

  int port = 0;

 private:
  std::string dir_;
  std::unique_ptr<Process> proc_;
};

// What the clients behind nginx got.
struct Seen {
  std::atomic<int> ok{0}, badGateway{0}, other{0};
};

// Restarted again and again under small requests and uploads, nothing is refused or cut:
// every client behind nginx gets the application's answer, and nginx logs no error (each
// of its error lines would quote the request line, token included).
TEST(Docs, RestartsWithoutSystemdLoseNothing) {
  TempDir dir;
  Upstream app(Behaviour{.answer = "Status: 200 OK\r\n\r\nok", .keepRequests = false});
  HeldService svc(dir, app.address());
  const int web = freePort();
  WebServer nginx("nginx", dir,
                  {{"127.0.0.1:" + std::to_string(web), "127.0.0.1:" + std::to_string(svc.port)}});

  Seen small, uploads;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    const bool upload = t == 3;
    clients.emplace_back([&, upload] {
      const std::string body(upload ? 1 << 20 : 300, upload ? 'u' : 's');
      Seen& seen = upload ? uploads : small;
      const auto end = std::chrono::steady_clock::now() + 30s;
      for (int i = 0; i < 5000 && !stop && std::chrono::steady_clock::now() < end; ++i) {
        HttpReply r = httpPost("127.0.0.1", web, "/proxy/" + kToken, body);
        ++(r.status == 200 && r.body == "ok" ? seen.ok
           : r.status == 502                 ? seen.badGateway
                                             : seen.other);
      }
    });
  }
  constexpr int kRestarts = 4;
  int okBefore = 0, restarted = 0;
  for (int i = 0; i < kRestarts; ++i) {
    std::this_thread::sleep_for(300ms);
    if (i == 0) okBefore = small.ok + uploads.ok;
    if (!svc.restart()) break;
    ++restarted;
  }
  std::this_thread::sleep_for(300ms);
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(restarted, kRestarts) << svc.log();
  std::cout << "over " << kRestarts << " restarts: small requests " << small.ok << " ok, "
            << small.badGateway << " 502, " << small.other << " other; uploads " << uploads.ok
            << " ok, " << uploads.badGateway << " 502, " << uploads.other << " other\n";
  EXPECT_EQ(small.badGateway + uploads.badGateway, 0);
  EXPECT_EQ(small.other + uploads.other, 0);
  EXPECT_GT(small.ok + uploads.ok, okBefore) << "nothing served after the restarts";
  EXPECT_GT(uploads.ok, 0);
  const std::string errors = readFile(dir.path() + "/nginx-error.log");
  EXPECT_EQ(count(errors, "[error]") + count(errors, "[crit]"), 0u) << errors;
}

// A restart starts the new process before the old one stops: a request held by the
// application keeps the old one draining, and new requests are served meanwhile by the
// new one, not queued behind it. A start that fails (settings emptied of the token)
// leaves the running process serving, and the next good start replaces it.
TEST(Docs, RestartsWithoutSystemdNeitherStallNorFail) {
  TempDir dir;
  std::promise<void> openGate;
  std::shared_future<void> gate = openGate.get_future().share();
  std::atomic<bool> holdNext{false};
  Upstream app(
      Behaviour{.answer = "Status: 200 OK\r\n\r\nok", .keepRequests = false, .beforeAnswer = [&] {
                  if (holdNext.exchange(false)) gate.wait_for(30s);
                }});
  HeldService svc(dir, app.address());
  const int web = freePort();
  WebServer nginx("nginx", dir,
                  {{"127.0.0.1:" + std::to_string(web), "127.0.0.1:" + std::to_string(svc.port)}});
  auto ask = [&] { return httpPost("127.0.0.1", web, "/proxy/" + kToken, "x"); };

  holdNext = true;
  auto held = std::async(std::launch::async, ask);
  ASSERT_TRUE(app.waitRequests(1));
  const std::string before = svc.log();
  svc.signal(SIGHUP);
  ASSERT_TRUE(svc.waitLog("hold replaced pid=", 1)) << svc.log();
  ASSERT_TRUE(svc.waitLog("draining connections=1", 1)) << svc.log();
  HttpReply during = ask();
  EXPECT_EQ(during.status, 200) << during.body;
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << "the held request ended early";
  openGate.set_value();
  HttpReply r = held.get();
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(svc.waitLog("drained left=0", 1)) << svc.log();

  svc.settings("", app.address());
  svc.signal(SIGHUP);
  ASSERT_TRUE(svc.waitLog("config error: TOKEN is required", 1)) << svc.log();
  ASSERT_TRUE(svc.waitLog(": the running process stays", 1)) << svc.log();
  EXPECT_EQ(ask().status, 200);
  svc.settings(kToken, app.address());
  EXPECT_TRUE(svc.restart()) << svc.log();
  EXPECT_EQ(ask().status, 200);
}

}  // namespace
