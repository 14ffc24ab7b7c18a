// The service between real peers: nginx, lighttpd and Apache httpd in front, uWSGI
// running a small WSGI application behind, each from a configuration generated into a
// temporary directory, on loopback ports of their own, and stopped by their PIDs.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.h"
#include "sha256.h"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

const std::string kPeersDir = QG_PEERS_DIR;
const std::string kTargetURI = "/app/rpc";

// The template with every @NAME@ replaced.
std::string fill(std::string text, const std::map<std::string, std::string>& values) {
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

bool canConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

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

struct HttpReply {
  int status = 0;
  std::string body;
};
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
                                      {"ACCESS_LOG", d + "/access.log"}});
    }
    std::map<std::string, std::string> values = {
        {"DIR", d},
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

  // Asks for a page outside /proxy/, stops the server (so its log is flushed) and
  // checks that the access log holds that request and nothing with the token.
  void expectTokenKeptOutOfAccessLog(int port) {
    httpPost("127.0.0.1", port, "/elsewhere", "");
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
  std::thread sender([&] {
    if (sendAll(fd, head)) sendAll(fd, body);
  });
  Reply r = readAll(fd, 60s);
  sender.join();
  ::close(fd);
  size_t sp = r.bytes.find(' ');
  size_t end = r.bytes.find("\r\n\r\n");
  if (sp == std::string::npos || end == std::string::npos) return out;
  out.status = std::atoi(r.bytes.c_str() + sp + 1);
  out.body = r.bytes.substr(end + 4);
  return out;
}

// The application's answer: NAME=value lines in the order it received them.
std::vector<std::pair<std::string, std::string>> parseEnv(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> vars;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) vars.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return vars;
}

std::optional<std::string> lookup(const std::vector<std::pair<std::string, std::string>>& vars,
                                  const std::string& name) {
  for (const auto& [n, v] : vars)
    if (n == name) return v;
  return std::nullopt;
}

std::string randomBody(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

void expectForwarded(const HttpReply& r, const std::string& body) {
  ASSERT_EQ(r.status, 200) << r.body;
  auto vars = parseEnv(r.body);
  ASSERT_GE(vars.size(), 2u) << r.body;
  using Var = std::pair<std::string, std::string>;
  EXPECT_EQ(vars[0], Var("CONTENT_LENGTH", std::to_string(body.size())));
  EXPECT_EQ(vars[1], Var("SCGI", "1"));
  for (const char* name : {"REQUEST_URI", "DOCUMENT_URI", "SCRIPT_NAME"})
    EXPECT_EQ(lookup(vars, name), kTargetURI) << name;
  for (const char* name : {"PATH_INFO", "QUERY_STRING"}) EXPECT_EQ(lookup(vars, name), "") << name;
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
                             {"ACCESS_LOG", "/var/log/apache2/access.log"}});
    EXPECT_NE(guide.find(site), std::string::npos)
        << "docs/deploy.md does not show the tested " << kind << " site:\n"
        << site;
  }
}

}  // namespace

namespace {

// The shell commands of the deployment guide, each as one line (continuations joined,
// comments dropped), or whole for a script (a block starting with #!).
std::vector<std::string> guideCommands(const std::string& guide) {
  std::vector<std::string> out;
  for (size_t at = 0; (at = guide.find("```sh\n", at)) != std::string::npos;) {
    at += 6;
    std::string block = guide.substr(at, guide.find("```", at) - at);
    if (block.rfind("#!", 0) == 0) {
      out.push_back(block);
      continue;
    }
    for (size_t j; (j = block.find("\\\n")) != std::string::npos;) {
      size_t k = j + 2;
      while (k < block.size() && block[k] == ' ') ++k;
      block.replace(j, k - j, "");
    }
    std::istringstream in(block);
    for (std::string line; std::getline(in, line);) {
      line = line.substr(0, line.find("  #"));
      while (!line.empty() && line.back() == ' ') line.pop_back();
      if (!line.empty()) out.push_back(line);
    }
  }
  return out;
}

std::string replaced(std::string text, const std::map<std::string, std::string>& with) {
  for (const auto& [from, to] : with)
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
      text.replace(at, from.size(), to);
  return text;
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
      {"app:www-data", user + ":" + group},
      {"-o app -g www-data", "-o " + user + " -g " + group},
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
    } else if (cmd.rfind("#!/bin/sh\n", 0) == 0) {
      // The supervisor's run script, with settings of the test's own.
      kind = "run script";
      Upstream stub;
      const int port = freePort();
      writeFile(dir.path() + "/quillgate.env",
                "TOKEN=" + kToken + "\nLISTEN_ADDR=127.0.0.1:" + std::to_string(port) +
                    "\nTARGET_ADDRESS=" + stub.address() + "\n");
      const std::string script =
          replaced(cmd, {{"/etc/quillgate/quillgate.env", dir.path() + "/quillgate.env"},
                         {"--reuid=quillgate --regid=quillgate --groups=www-data",
                          "--reuid=" + user + " --regid=" + group + " --groups=" + group},
                         {"/usr/sbin/quillgate", quillgateBin()}});
      writeFile(dir.path() + "/run", script);
      Process svc({"/bin/sh", dir.path() + "/run"}, dir.path() + "/run.log");
      EXPECT_TRUE(eventually([&] {
        return svc.log().find("quillgate listening=") != std::string::npos;
      })) << svc.log();
      Reply r = e2e::exchange(port, goodRequest("ping"));
      EXPECT_EQ(r.bytes, "Status: 200 OK\r\n\r\nok") << svc.log();
    } else {
      // Shown, not run: each changes the machine (packages, units, users) or needs an
      // operator; scripts/test builds and checks the package these lines install.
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

// Steps shown, not run, whose order matters: the socket cannot bind the address while
// the service listens there itself, and a purge follows the removal.
TEST(Docs, DeployGuideStepsInOrder) {
  const std::vector<std::string> shown = guideCommands(readFile(QG_DOCS_DIR "/deploy.md"));
  const std::vector<std::string> steps[] = {
      {"systemctl stop quillgate", "systemctl enable --now quillgate.socket",
       "systemctl start quillgate", "systemctl show -p Listen quillgate.socket",
       "journalctl -u quillgate -g 'quillgate listening=' -n 1"},
      {"apt remove quillgate", "apt purge quillgate"},
  };
  for (const auto& run : steps)
    EXPECT_NE(std::search(shown.begin(), shown.end(), run.begin(), run.end()), shown.end())
        << "not shown one after another, from: " << run.front();
}

}  // namespace
