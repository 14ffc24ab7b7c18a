#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace e2e {

using Clock = std::chrono::steady_clock;

namespace {

// Binds the socket to 127.0.0.1 on a port the kernel picks; returns the port.
int bindLoopback(int fd) {
  // The port stays 0 from the zeroing, which is what makes the kernel choose; getsockname then
  // overwrites sa with the choice.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Whether nothing is bound to the port on any address of either family: a test may
// listen on the wildcard, and tests beside it bind ports on ::1 as well as 127.0.0.1.
bool portFree(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int no = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(uint16_t(port));
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return free;
  }
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // no IPv6 here
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(uint16_t(port));
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return free;
}

// Under ThreadSanitizer a race in a child must fail the test: the runtime reports it on
// standard error, and, told so, ends the child at once with a status of its own (the
// service's _exit(0) after a drain skips the one it would set at the end).
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
constexpr std::string_view kSanitizerReport = "ThreadSanitizer";

// The options for a child, after any the tests were run with.
std::string threadSanitizerOptions() {
  const char* given = std::getenv("TSAN_OPTIONS");
  return std::string("TSAN_OPTIONS=") + (given ? std::string(given) + " " : "") +
         "halt_on_error=1 exitcode=66";
}

}  // namespace

int freePort() {
  // Below the range the kernel hands out to outgoing connections and to bind(port 0),
  // which tests running beside this one use by the thousand; at random within it, and
  // never the same twice in this process (services, ports where nothing listens).
  static std::mutex mu;
  // Guarded by mu, like rng. Ports are not given back, so a port whose service has ended is not
  // handed out again either.
  static std::set<int> given;
  // Mixing the PID with the clock keeps test processes started together from walking the same
  // sequence of ports.
  static std::mt19937 rng(unsigned(::getpid()) * 2654435761u ^
                          unsigned(Clock::now().time_since_epoch().count()));
  std::lock_guard lock(mu);
  // Stands if the file cannot be opened, since the failed read then leaves low alone. The file's
  // first number is the low end of the range.
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  // A low end near or under 10000 would leave too few ports, or make the modulus below zero or
  // negative.
  if (low <= 11000) low = 32768;
  for (;;) {
    // With low at 32768 the modulus is 22768, so ports run from 10000 to 32767.
    int port = 10000 + int(rng() % unsigned(low - 10000));
    if (given.count(port)) continue;
    if (portFree(port)) {
      given.insert(port);
      return port;
    }
  }
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  EXPECT_FALSE(path_.empty());
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Process::Process(std::vector<std::string> argv, const std::string& log) : log_(log) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Ours, and in a ThreadSanitizer build its options, for whatever the peer starts.
  std::string tsan = threadSanitizerOptions();
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    if (!kThreadSanitizer || std::string_view(*e).rfind("TSAN_OPTIONS=", 0) != 0)
      envp.push_back(*e);
  if (kThreadSanitizer) envp.push_back(tsan.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGTERM);
    if (!wait(10s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string text = log();
  if (auto at = text.find(kSanitizerReport); at != std::string::npos)
    ADD_FAILURE() << "ThreadSanitizer in " << log_ << ": " << text.substr(at, 2000);
}

bool Process::alive() {
  return !wait(0ms);
}

std::optional<int> Process::wait(Ms timeout) {
  for (auto end = Clock::now() + timeout; !status_;) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = st;
      break;
    }
    if (Clock::now() >= end) break;
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

std::string scgiRequest(const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::string& body) {
  std::string block;
  for (const auto& [n, v] : headers) {
    block += n;
    block += '\0';
    block += v;
    block += '\0';
  }
  // The length counts the NUL after each name and value, but neither the colon nor the comma. The
  // pair SCGI and 1 makes a block of 4 + 1 + 1 + 1 = 7 bytes, sent as 7, a colon, the block and a
  // comma.
  return std::to_string(block.size()) + ":" + block + "," + body;
}

std::string goodRequest(const std::string& body, const std::string& token) {
  // SCGI wants CONTENT_LENGTH as the first header and requires an SCGI header with the value 1.
  return scgiRequest({{"CONTENT_LENGTH", std::to_string(body.size())},
                      {"SCGI", "1"},
                      {"REQUEST_METHOD", "POST"},
                      {"REQUEST_URI", "/proxy/" + token}},
                     body);
}

std::string response(const std::string& status, const std::string& body) {
  return "Status: " + status +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

DeadPort::DeadPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  port_ = bindLoopback(fd_);
}

DeadPort::~DeadPort() {
  ::close(fd_);
}

FullUnixListener::FullUnixListener() {
  // Together with the PID this gives each listener its own name, within this process and beside
  // other test processes.
  static std::atomic<int> n{0};
  address_ = "@qg-e2e-full-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The @ stands for the NUL byte that marks an abstract name. That byte is already zero in sa, so
  // the copy starts after it.
  std::memcpy(sa.sun_path + 1, address_.data() + 1, address_.size() - 1);
  // Every byte within the length is part of an abstract name, so it must be exact: for @ab it is
  // the offset of sun_path plus 3.
  socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + address_.size());
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, 0) != 0)
    throw std::runtime_error("listen " + address_);
  // A queue of length 0 still takes one connection; fill it until connecting fails.
  for (int i = 0; i < 16; ++i) {
    // Non-blocking, so a full queue fails with EAGAIN at once; a blocking connect would wait for
    // room.
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
      // Read before close, which may change errno.
      bool full = errno == EAGAIN;
      ::close(c);
      if (!full) throw std::runtime_error("connect " + address_);
      return;
    }
    queued_.push_back(c);
  }
  throw std::runtime_error("queue of " + address_ + " never filled");
}

FullUnixListener::~FullUnixListener() {
  for (int c : queued_) ::close(c);
  ::close(fd_);
}

bool haveIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // Binding is tried as well as creating the socket, because a kernel can support IPv6 while ::1
  // is not configured.
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// ---- Child

Child::Child(const std::string& path, const ChildOptions& opts) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> envText;
  for (const auto& [k, v] : opts.env) envText.push_back(k + "=" + v);
  if (kThreadSanitizer && !opts.env.count("TSAN_OPTIONS"))
    envText.push_back(threadSanitizerOptions());
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  // Filled in by the child, which alone knows its PID; no allocation after fork.
  char listenPid[32] = "";
  if (opts.listenPid) envp.push_back(listenPid);
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(path.c_str())};
  for (const std::string& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(fds[1], 2);
    if (opts.fileLimit > 0) {
      rlimit lim{rlim_t(opts.fileLimit), rlim_t(opts.fileLimit)};
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (opts.oneCpu || opts.cpus > 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int cpu = 0; cpu < (opts.oneCpu ? 1 : opts.cpus); ++cpu) CPU_SET(cpu, &set);
      sched_setaffinity(0, sizeof set, &set);
    }
    if (opts.passFd >= 0) {
      if (opts.passFd == 3)
        ::fcntl(3, F_SETFD, 0);
      else
        ::dup2(opts.passFd, 3);
    } else {
      ::close(3);  // nothing passed, nothing there (/dev/null may have landed on it)
    }
    for (size_t i = 0; i < opts.inherit.size(); ++i) {
      int fd = opts.inherit[i] == 'e' ? ::epoll_create1(0) : ::open("/dev/null", O_RDONLY);
      if (fd >= 0 && fd != int(5 + i)) {
        ::dup2(fd, int(5 + i));
        ::close(fd);
      }
    }
    if (opts.listenPid)
      std::snprintf(listenPid, sizeof listenPid, "LISTEN_PID=%d", int(::getpid()));
    ::signal(SIGPIPE, SIG_DFL);
    for (int sig : opts.ignored) ::signal(sig, SIG_IGN);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  logFd_ = fds[0];
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  wakeR_ = wake[0];
  wakeW_ = wake[1];
  reader_ = std::thread([this] { readLoop(); });
}

Child::~Child() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait(10s);
  }
  closeLog();
  if (reader_.joinable()) reader_.join();
  if (!sanitizerReport_.empty())
    ADD_FAILURE() << "a ThreadSanitizer report in the log:" << sanitizerReport_;
}

void Child::readLoop() {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  char buf[65536];
  for (;;) {
    // The reader owns the log descriptor: closeLog() asks it, through the wake pipe,
    // to close it, so no other thread closes a descriptor while it is being read.
    pollfd p[2] = {{logFd_, POLLIN, 0}, {wakeR_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    ssize_t n = ::read(logFd_, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    partial_.append(buf, size_t(n));
    size_t start = 0, nl;
    while ((nl = partial_.find('\n', start)) != std::string::npos) {
      std::string line = partial_.substr(start, nl - start);
      start = nl + 1;
      if (line.size() < 20 || !std::regex_search(line.substr(0, 20), stamp)) {
        badStamp_ = true;
      } else {
        line = line.substr(20);
      }
      // The report's first lines, as many as fit, to show with the failure.
      if ((!sanitizerReport_.empty() || line.find(kSanitizerReport) != std::string::npos) &&
          sanitizerReport_.size() < 4000)
        sanitizerReport_ += "\n" + line;
      // A flood of identical lines (accept errors) is counted, not all kept.
      if (lines_.size() >= 20000) {
        ++dropped_;
        continue;
      }
      lines_.push_back(std::move(line));
    }
    partial_.erase(0, start);
    cv_.notify_all();
  }
  ::close(logFd_);
}

std::optional<std::string> Child::waitLine(const std::string& part, Ms timeout, size_t from) {
  std::unique_lock lock(mu_);
  // Holds a copy, since the reader may move the strings in lines_ once the lock is released.
  std::optional<std::string> found;
  // The predicate runs before any waiting, so a line already logged returns at once and a time-out
  // of zero is just a look at the log so far.
  cv_.wait_for(lock, timeout, [&] {
    for (size_t i = from < dropped_ ? 0 : from - dropped_; i < lines_.size(); ++i)
      if (lines_[i].find(part) != std::string::npos) {
        found = lines_[i];
        return true;
      }
    return false;
  });
  return found;
}

std::vector<std::string> Child::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

size_t Child::lineCount() {
  std::lock_guard lock(mu_);
  // Counts the discarded lines too, so the number keeps rising after lines_ is full.
  return lines_.size() + dropped_;
}

std::optional<int> Child::wait(Ms timeout) {
  // A process can be reaped once only, so its status is kept for later calls. No lock guards
  // status_: wait() and signal() belong on one thread.
  if (status_) return status_;
  auto end = Clock::now() + timeout;
  // Polls every 5 ms. The time-out must be above zero for even one check to be made.
  while (Clock::now() < end) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      // The pipe may still hold its last lines; wait for the reader to drain it.
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

void Child::signal(int sig) {
  // Once the process is reaped its PID may belong to another one, which must not get the signal.
  if (!status_) ::kill(pid_, sig);
}

void Child::closeLog() {
  // A second call does nothing. On the first, the reader is woken and joined before the wake pipe
  // is closed, because it polls the other end.
  if (wakeW_ < 0) return;
  char c = 0;
  (void)!::write(wakeW_, &c, 1);
  if (reader_.joinable()) reader_.join();
  ::close(wakeW_);
  ::close(wakeR_);
  wakeW_ = wakeR_ = -1;
}

std::string quillgateBin() {
  const char* bin = std::getenv("QUILLGATE_BIN");
  if (!bin) throw std::runtime_error("QUILLGATE_BIN not set");
  return bin;
}

// ---- Service

Service::Service(Env env, ChildOptions extra) {
  constexpr std::string_view kPort = "{port}";
  auto listen = env.find("LISTEN_ADDR");
  const bool ownPort = listen == env.end() || listen->second.find(kPort) != std::string::npos;
  // A port free a moment ago can still be taken by a test running beside this one;
  // on that one failure, try another.
  for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
    port_ = freePort();
    ChildOptions opts = extra;
    opts.env = {{"TOKEN", kToken}, {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port_)}};
    for (auto& [k, v] : env) opts.env[k] = v;
    if (std::string& addr = opts.env["LISTEN_ADDR"]; addr.find(kPort) != std::string::npos)
      addr.replace(addr.find(kPort), kPort.size(), std::to_string(port_));
    constexpr std::string_view kMetricsPort = "{metrics}";
    if (auto m = opts.env.find("METRICS_ADDR");
        m != opts.env.end() && m->second.find(kMetricsPort) != std::string::npos) {
      metricsPort_ = freePort();
      m->second.replace(m->second.find(kMetricsPort), kMetricsPort.size(),
                        std::to_string(metricsPort_));
    }
    if (auto it = opts.env.find("LISTEN_ADDR"); it != opts.env.end() && it->second.empty())
      opts.env.erase(it);
    child_ = std::make_unique<Child>(quillgateBin(), opts);
    for (auto end = Clock::now() + 10s; !started_ && Clock::now() < end;) {
      started_ = child_->waitLine("quillgate listening=", 20ms).has_value();
      if (!started_ && child_->wait(1ms)) break;
    }
    if (started_ || !ownPort || !child_->waitLine("Address already in use", 0ms)) break;
  }
  EXPECT_TRUE(started_) << "service did not start";
  if (!started_)
    for (const auto& line : child_->lines()) ADD_FAILURE() << "its log: " << line;
}

Service::~Service() {
  child_->signal(SIGTERM);
  // Reading the log after this matters: a wait that succeeds has drained the pipe, so the checks
  // below include the lines logged during shutdown. A service still running after the time-out is
  // killed when child_ is destroyed.
  child_->wait();
  for (const auto& line : child_->lines())
    EXPECT_EQ(line.find(kToken), std::string::npos) << "token in log: " << line;
  EXPECT_FALSE(child_->badStamp()) << "a log line without its time stamp";
}

// ---- Upstream

Upstream::Upstream(Behaviour b, const std::string& unixPath) : b_(std::move(b)) {
  if (unixPath.empty()) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address_ = "127.0.0.1:" + std::to_string(bindLoopback(listenFd_));
  } else {
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // As with any abstract name, the @ becomes a NUL byte; a file path is used unchanged.
    std::string name = unixPath[0] == '@' ? std::string(1, '\0') + unixPath.substr(1) : unixPath;
    std::memcpy(sa.sun_path, name.data(), name.size());
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + name.size());
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), len) != 0)
      throw std::runtime_error("bind " + unixPath);
    address_ = unixPath;
  }
  ::listen(listenFd_, 512);
  // The socket is already listening, so a client can connect as soon as the constructor returns,
  // even before this thread runs.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

Upstream::~Upstream() {
  // The shutdown makes a blocked accept4 fail, and stop_, set beforehand, turns that failure into
  // the end of the loop. The descriptor is closed after the join, so the acceptor cannot use a
  // number that has been given to something else.
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  // Each connection's thread is let go as it ends, so a long run leaves no finished
  // threads behind; wait here for the last one.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return serving_ == 0; });
  // An absolute path leaves a socket file behind; TCP addresses and abstract names do not.
  if (!address_.empty() && address_[0] == '/') ::unlink(address_.c_str());
}

void Upstream::acceptLoop() {
  while (!stop_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_) return;
      continue;
    }
    ++accepted_;
    std::lock_guard lock(mu_);
    // Counted before the thread exists, so the destructor cannot see zero while a connection is
    // about to be served.
    ++serving_;
    std::thread([this, fd] {
      serve(fd);
      // Held through the notification, so the waiting destructor cannot go on to destroy cv_
      // before this thread has finished with it.
      std::lock_guard done(mu_);
      --serving_;
      cv_.notify_all();
    }).detach();
  }
}

std::vector<std::string> Upstream::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

bool Upstream::waitRequests(size_t n, Ms timeout) {
  std::unique_lock lock(mu_);
  // Requests that are not kept count too, as serve() stores an empty string for each.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// Reads one whole SCGI request (netstring, then CONTENT_LENGTH bytes) or gives up.
static std::string readRequest(int fd) {
  std::string got;
  char buf[65536];
  // SIZE_MAX means the full length is not known yet, because the header block has not arrived
  // whole.
  size_t need = SIZE_MAX;
  while (got.size() < need) {
    pollfd p{fd, POLLIN, 0};
    // The 10 seconds apply to each wait, not to the whole request. On silence, end of file or an
    // error, what has come so far is returned.
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
    if (need == SIZE_MAX) {
      size_t colon = got.find(':');
      if (colon == std::string::npos) continue;
      size_t blockLen = std::stoul(got.substr(0, colon));
      if (got.size() < colon + 1 + blockLen + 1) continue;
      std::string block = got.substr(colon + 1, blockLen);
      // The explicit 15 takes in the NUL after the 14 letters, so a longer name that merely begins
      // this way does not match.
      size_t at = block.find(std::string("CONTENT_LENGTH\0", 15));
      size_t body = at == std::string::npos ? 0 : std::stoul(block.substr(at + 15));
      // A block holding just CONTENT_LENGTH and 5 has 14 + 1 + 1 + 1 = 17 bytes after "17:", so
      // the colon is at 2 and need is 2 + 1 + 17 + 1 + 5 = 26.
      need = colon + 1 + blockLen + 1 + body;
    }
  }
  return got;
}

void Upstream::serve(int fd) {
  if (b_.readRequest) {
    std::string req = readRequest(fd);
    std::lock_guard lock(mu_);
    requests_.push_back(b_.keepRequests ? std::move(req) : std::string());
    cv_.notify_all();
  }
  // Called with mu_ released, so it may itself call requests() or waitRequests().
  if (b_.beforeAnswer) b_.beforeAnswer();
  if (b_.delayBeforeAnswer.count() > 0) std::this_thread::sleep_for(b_.delayBeforeAnswer);
  std::string answer = b_.answer;
  if (b_.answerBytes > 0) {
    answer.resize(b_.answerBytes);
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = patternByte(i);
  }
  if (b_.reset) {
    sendAll(fd, answer.substr(0, answer.size() / 2));
    // Lingering for zero seconds makes close abort a TCP connection with a reset instead of ending
    // it normally. This branch returns, so delayAfterFirstByte and holdOpen have no effect
    // together with reset.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
    return;
  }
  if (b_.delayAfterFirstByte.count() > 0 && !answer.empty()) {
    sendAll(fd, answer.substr(0, 1));
    std::this_thread::sleep_for(b_.delayAfterFirstByte);
    answer.erase(0, 1);
  }
  sendAll(fd, answer);
  if (b_.holdOpen) {
    // Until the service closes its side, or the test ends.
    char c;
    pollfd p{fd, POLLIN, 0};
    // Each poll lasts at most 100 ms so that stop_ is noticed; data, end of file or an error also
    // ends the loop.
    while (!stop_ && ::poll(&p, 1, 100) == 0) {
    }
    ssize_t n = ::read(fd, &c, 1);
    (void)n;
  }
  ::close(fd);
}

// ---- Clients

int connectTo(const std::string& host, int port) {
  sockaddr_storage ss{};
  socklen_t len;
  int family;
  // A colon occurs in IPv6 text but not in IPv4 text. Both branches take numeric addresses, and
  // host names are not looked up.
  if (host.find(':') != std::string::npos) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(uint16_t(port));
    inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr);
    len = sizeof *sa;
    family = AF_INET6;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, host.c_str(), &sa->sin_addr);
    len = sizeof *sa;
    family = AF_INET;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would by
    // default end the test process. A send may take part of the bytes, hence the loop.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

Reply readAll(int fd, Ms timeout) {
  Reply r;
  // Fixed once, so the time-out covers the whole reply however many pieces it comes in.
  auto end = Clock::now() + timeout;
  std::string buf(1 << 20, '\0');
  for (;;) {
    auto left = std::chrono::duration_cast<Ms>(end - Clock::now()).count();
    // On a time-out the bytes so far are returned with closed still false, which is how a caller
    // tells it from an ended connection.
    if (left <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) return r;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) {
      r.closed = true;
      return r;
    }
    r.bytes.append(buf.data(), size_t(n));
  }
}

Reply exchange(int port, const std::string& request, Ms timeout, const std::string& host) {
  int fd = connectTo(host, port);
  // A failed connection gives an empty reply with closed false, the same as a silent service.
  if (fd < 0) return {};
  // The result is ignored because a service may answer and close before it has taken the whole
  // request, and that answer is still worth reading.
  sendAll(fd, request);
  Reply r = readAll(fd, timeout);
  ::close(fd);
  return r;
}

bool raiseOwnFileLimit(unsigned long need) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < need) return false;
  // Goes all the way to the hard limit, not just to need; raising the soft limit that far takes no
  // privilege.
  lim.rlim_cur = lim.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

size_t residentBytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The kernel gives the figure in units of 1024 bytes. For "VmRSS: 2048 kB" stoul skips the
  // blanks, stops at the unit, and the result is 2097152.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return size_t(std::stoul(line.substr(6))) * 1024;
  return 0;
}

}  // namespace e2e
