// An SCGI load generator: one new connection per request, as web servers use SCGI,
// in a closed loop with a set number of requests in flight, spread over a few epoll
// threads. Every answer is read to its end and, when its shape is known, checked byte
// for byte. The run is bounded both in requests and in time.
//
//   scgi-load --addr 127.0.0.1:5050 --token T --concurrency 64 --requests 10000
//             [--seconds 30] [--body 300] [--answer 1024] [--threads 2]
//             [--pid 1234,1235] [--label quillgate] [--stall 0]
//
// --answer N checks each answer against what `scgi-echo --answer N` sends; without it
// any answer that ends in a close counts. --pid names processes whose CPU time during
// the run is reported. --stall N first opens N connections that send nothing and holds
// them through the run. Prints one line of name=value pairs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc.h"

namespace {

using bench::cpuSeconds;
using bench::fdCount;
using bench::rssKb;

using Clock = std::chrono::steady_clock;

struct Options {
  std::string addr = "127.0.0.1:5050";
  std::string token = "bench-token";
  int concurrency = 16;
  long requests = 10000;
  double seconds = 30;
  size_t body = 300;
  long answer = -1;
  int threads = 2;
  std::vector<int> pids;
  std::string label = "run";
  int stall = 0;
  long randomBody = -1;    // each request's body 0..N bytes, at random
  long randomAnswer = -1;  // each request asks for an answer of 0..N bytes
  unsigned seed = 1;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "scgi-load: %s\n", why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (i + 1 >= argc) usage(("missing value for " + k).c_str());
    std::string v = argv[++i];
    if (k == "--addr")
      o.addr = v;
    else if (k == "--token")
      o.token = v;
    else if (k == "--concurrency")
      o.concurrency = std::stoi(v);
    else if (k == "--requests")
      o.requests = std::stol(v);
    else if (k == "--seconds")
      o.seconds = std::stod(v);
    else if (k == "--body")
      o.body = std::stoul(v);
    else if (k == "--answer")
      o.answer = std::stol(v);
    else if (k == "--threads")
      o.threads = std::stoi(v);
    else if (k == "--label")
      o.label = v;
    else if (k == "--stall")
      o.stall = std::stoi(v);
    else if (k == "--random-body")
      o.randomBody = std::stol(v);
    else if (k == "--random-answer")
      o.randomAnswer = std::stol(v);
    else if (k == "--seed")
      o.seed = unsigned(std::stoul(v));
    else if (k == "--pid") {
      std::stringstream ss(v);
      for (std::string p; std::getline(ss, p, ',');)
        if (!p.empty()) o.pids.push_back(std::stoi(p));
    } else
      usage(("unknown option " + k).c_str());
  }
  if (o.concurrency < 1 || o.threads < 1 || o.requests < 1 || o.seconds <= 0) usage("bad numbers");
  o.threads = std::min(o.threads, o.concurrency);
  return o;
}

// The target: host:port (numeric IPv4 or [IPv6]) or a Unix socket path / @name.
struct Target {
  sockaddr_storage sa{};
  socklen_t len = 0;
  bool tcp = true;
};

Target resolveTarget(const std::string& addr) {
  Target t;
  if (addr[0] == '/' || addr[0] == '@') {
    auto* un = reinterpret_cast<sockaddr_un*>(&t.sa);
    un->sun_family = AF_UNIX;
    std::string name = addr[0] == '@' ? std::string(1, '\0') + addr.substr(1) : addr;
    std::memcpy(un->sun_path, name.data(), std::min(name.size(), sizeof un->sun_path - 1));
    t.len = socklen_t(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] ? 1 : 0));
    t.tcp = false;
    return t;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) usage("address needs a port");
  std::string host = addr.substr(0, colon);
  int port = std::stoi(addr.substr(colon + 1));
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&t.sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&t.sa);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(uint16_t(port));
    t.len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(uint16_t(port));
    t.len = sizeof *v6;
  } else {
    usage("the host must be a numeric address");
  }
  return t;
}

void pair(std::string& out, const std::string& name, const std::string& value) {
  out += name;
  out += '\0';
  out += value;
  out += '\0';
}

// A request as a web server sends it: CONTENT_LENGTH first, SCGI second. With an
// answer size, it asks `scgi-echo --answer-from-request` for that many bytes.
std::string buildRequest(const Options& o, size_t body, long answer = -1) {
  std::string h;
  pair(h, "CONTENT_LENGTH", std::to_string(body));
  pair(h, "SCGI", "1");
  pair(h, "REQUEST_METHOD", "POST");
  pair(h, "REQUEST_URI", "/proxy/" + o.token);
  pair(h, "DOCUMENT_URI", "/proxy/" + o.token);
  pair(h, "QUERY_STRING", "");
  pair(h, "CONTENT_TYPE", "text/xml");
  pair(h, "SERVER_PROTOCOL", "HTTP/1.1");
  pair(h, "SERVER_SOFTWARE", "scgi-load");
  pair(h, "REMOTE_ADDR", "127.0.0.1");
  pair(h, "REMOTE_PORT", "40000");
  pair(h, "SERVER_ADDR", "127.0.0.1");
  pair(h, "SERVER_PORT", "80");
  pair(h, "SERVER_NAME", "localhost");
  pair(h, "HTTP_HOST", "localhost");
  pair(h, "HTTP_USER_AGENT", "scgi-load/1");
  if (answer >= 0) pair(h, "HTTP_X_ANSWER_BYTES", std::to_string(answer));
  std::string r = std::to_string(h.size()) + ":" + h + ",";
  r.reserve(r.size() + body);
  for (size_t i = 0; i < body; ++i) r += char('A' + i % 23);
  return r;
}

// What `scgi-echo --answer N` sends: a status block, then N bytes of a 26-letter cycle.
const std::string kAnswerHead = "Status: 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";

class AnswerCheck {
 public:
  AnswerCheck() {
    cycle_.resize(kChunk + 26);
    for (size_t i = 0; i < cycle_.size(); ++i) cycle_[i] = char('a' + i % 26);
  }
  static size_t size(long answer) { return kAnswerHead.size() + size_t(answer); }
  // Does data, found at offset `at` of an answer of `answer` pattern bytes, match?
  bool matches(long answer, size_t at, const char* data, size_t n) const {
    if (at + n > size(answer)) return false;
    while (n > 0 && at < kAnswerHead.size()) {
      if (*data != kAnswerHead[at]) return false;
      ++data, ++at, --n;
    }
    while (n > 0) {
      size_t k = std::min(n, kChunk);
      if (std::memcmp(data, cycle_.data() + (at - kAnswerHead.size()) % 26, k) != 0) return false;
      data += k, at += k, n -= k;
    }
    return true;
  }
  static constexpr size_t kChunk = 64 * 1024;

 private:
  std::string cycle_;
};

struct Shared {
  Options opt;
  Target target;
  std::string request;  // every request, unless sizes are random
  AnswerCheck check;
  Clock::time_point end;
  std::atomic<long> tickets{0};
};

struct Result {
  long done = 0, errors = 0;
  uint64_t bytes = 0;
  std::vector<uint32_t> latencyUs;
  std::string firstError;
};

struct Slot {
  int fd = -1;
  enum { Idle, Connecting, Writing, Reading } state = Idle;
  size_t sent = 0, got = 0;
  bool bad = false;
  Clock::time_point start;
  const std::string* request = nullptr;
  std::string own;   // this request's bytes, when sizes are random
  long answer = -1;  // the pattern bytes expected; -1: not checked
};

class Worker {
 public:
  Worker(Shared& s, int slots, unsigned seed)
      : s_(s), slots_(size_t(slots)), buf_(256 * 1024), rng_(seed) {}

  Result run() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < slots_.size(); ++i) next(i);
    std::vector<epoll_event> events(256);
    while (active_ > 0) {
      int n = epoll_wait(ep_, events.data(), int(events.size()), 100);
      for (int k = 0; k < n; ++k) step(events[k].data.u64);
      if (Clock::now() >= s_.end) {
        // Requests still in flight when time is up are dropped, not counted.
        for (Slot& sl : slots_)
          if (sl.fd >= 0) ::close(sl.fd);
        break;
      }
    }
    ::close(ep_);
    return std::move(r_);
  }

 private:
  void fail(const char* what) {
    ++r_.errors;
    if (r_.firstError.empty()) r_.firstError = what;
  }

  // Starts the slot's next request, or retires the slot when the run is over.
  void next(size_t i) {
    Slot& sl = slots_[i];
    for (;;) {
      if (Clock::now() >= s_.end || s_.tickets.fetch_add(1) >= s_.opt.requests) return;
      sl = Slot{};
      sl.request = &s_.request;
      sl.answer = s_.opt.answer;
      if (s_.opt.randomBody >= 0 || s_.opt.randomAnswer >= 0) {
        size_t body = s_.opt.randomBody >= 0 ? rng_() % size_t(s_.opt.randomBody + 1) : s_.opt.body;
        sl.answer = s_.opt.randomAnswer >= 0 ? long(rng_() % size_t(s_.opt.randomAnswer + 1)) : -1;
        sl.own = buildRequest(s_.opt, body, sl.answer);
        sl.request = &sl.own;
      }
      sl.start = Clock::now();
      sl.fd = ::socket(s_.target.sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (sl.fd < 0) {
        fail(std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (s_.target.tcp) {
        int one = 1;
        ::setsockopt(sl.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      int rc = ::connect(sl.fd, reinterpret_cast<const sockaddr*>(&s_.target.sa), s_.target.len);
      if (rc != 0 && errno != EINPROGRESS && errno != EAGAIN) {
        fail(std::strerror(errno));
        ::close(sl.fd);
        sl.fd = -1;
        continue;
      }
      sl.state = Slot::Writing;  // writing tells us when the connect is done
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.u64 = i;
      epoll_ctl(ep_, EPOLL_CTL_ADD, sl.fd, &ev);
      ++active_;
      return;
    }
  }

  void finish(size_t i, bool ok, const char* why) {
    Slot& sl = slots_[i];
    ::close(sl.fd);  // also leaves the epoll set
    sl.fd = -1;
    --active_;
    if (ok) {
      ++r_.done;
      r_.bytes += sl.got;
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sl.start);
      r_.latencyUs.push_back(uint32_t(std::min<int64_t>(us.count(), UINT32_MAX)));
    } else {
      fail(why);
    }
  }

  void step(size_t i) {
    Slot& sl = slots_[i];
    if (sl.fd < 0) return;
    if (sl.state == Slot::Writing) {
      const std::string& req = *sl.request;
      while (sl.sent < req.size()) {
        ssize_t n = ::send(sl.fd, req.data() + sl.sent, req.size() - sl.sent, MSG_NOSIGNAL);
        if (n > 0) {
          sl.sent += size_t(n);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        finish(i, false, n < 0 ? std::strerror(errno) : "short write");
        next(i);
        return;
      }
      sl.state = Slot::Reading;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      epoll_ctl(ep_, EPOLL_CTL_MOD, sl.fd, &ev);
    }
    for (;;) {
      ssize_t n = ::recv(sl.fd, buf_.data(), buf_.size(), 0);
      if (n > 0) {
        if (sl.answer >= 0 && !sl.bad &&
            !s_.check.matches(sl.answer, sl.got, buf_.data(), size_t(n)))
          sl.bad = true;
        sl.got += size_t(n);
        continue;
      }
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        finish(i, false, std::strerror(errno));
      } else if (sl.answer >= 0 && (sl.bad || sl.got != AnswerCheck::size(sl.answer))) {
        finish(i, false, sl.bad ? "answer differs" : "answer has the wrong length");
      } else if (sl.got == 0) {
        finish(i, false, "empty answer");
      } else {
        finish(i, true, nullptr);
      }
      next(i);
      return;
    }
  }

  Shared& s_;
  std::vector<Slot> slots_;
  std::vector<char> buf_;
  int ep_ = -1;
  int active_ = 0;
  Result r_;
  std::mt19937_64 rng_;
};

double cpuOf(const std::vector<int>& pids) {
  double s = 0;
  for (int p : pids) s += cpuSeconds(p);
  return s;
}

std::vector<int> holdStalled(const Target& t, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(t.sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&t.sa), t.len) != 0) {
      std::fprintf(stderr, "scgi-load: stalled connection %d: %s\n", i, std::strerror(errno));
      if (fd >= 0) ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  return fds;
}

}  // namespace

int main(int argc, char** argv) {
  bench::raiseFileLimit();
  Shared s;
  s.opt = parse(argc, argv);
  s.target = resolveTarget(s.opt.addr);
  s.request = buildRequest(s.opt, s.opt.body);

  const int watched = s.opt.pids.empty() ? 0 : s.opt.pids[0];
  auto rssAll = [&] {
    long kb = 0;
    for (int p : s.opt.pids) kb += rssKb(p);
    return kb;
  };
  const long fds0 = watched ? fdCount(watched) : 0, rss0 = rssAll();
  std::vector<int> stalled = holdStalled(s.target, s.opt.stall);
  // Let the process take in the stalled connections before timing starts.
  if (!stalled.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::atomic<long> rssPeak{rssAll()};
  std::atomic<bool> running{true};
  std::thread sampler([&] {
    while (watched && running) {
      rssPeak = std::max(rssPeak.load(), rssAll());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  double cpu0 = cpuOf(s.opt.pids);
  auto t0 = Clock::now();
  s.end = t0 +
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.opt.seconds));
  std::vector<Result> results(size_t(s.opt.threads));
  std::vector<std::thread> threads;
  for (int t = 0; t < s.opt.threads; ++t) {
    int slots = s.opt.concurrency / s.opt.threads + (t < s.opt.concurrency % s.opt.threads);
    threads.emplace_back([&, t, slots] {
      results[size_t(t)] = Worker(s, slots, s.opt.seed * 7919 + unsigned(t)).run();
    });
  }
  for (auto& th : threads) th.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpuOf(s.opt.pids) - cpu0;
  running = false;
  sampler.join();
  for (int fd : stalled) ::close(fd);
  // Give the process a moment to see the last closes.
  if (watched) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long fds1 = watched ? fdCount(watched) : 0, rss1 = rssAll();

  Result all;
  for (Result& r : results) {
    all.done += r.done;
    all.errors += r.errors;
    all.bytes += r.bytes;
    all.latencyUs.insert(all.latencyUs.end(), r.latencyUs.begin(), r.latencyUs.end());
    if (all.firstError.empty()) all.firstError = r.firstError;
  }
  std::sort(all.latencyUs.begin(), all.latencyUs.end());
  auto pct = [&](double p) -> double {
    if (all.latencyUs.empty()) return 0;
    size_t k = std::min(all.latencyUs.size() - 1, size_t(p * double(all.latencyUs.size())));
    return all.latencyUs[k] / 1000.0;
  };
  std::printf(
      "label=%s concurrency=%d requests=%ld errors=%ld seconds=%.3f rps=%.0f "
      "p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f max_ms=%.3f MBps=%.1f cpu_s=%.3f "
      "cpu_s_per_10k=%.3f stalled=%zu",
      s.opt.label.c_str(), s.opt.concurrency, all.done, all.errors, elapsed,
      double(all.done) / elapsed, pct(0.50), pct(0.90), pct(0.99),
      all.latencyUs.empty() ? 0.0 : all.latencyUs.back() / 1000.0,
      double(all.bytes) / elapsed / 1e6, cpu, all.done ? cpu * 10000.0 / double(all.done) : 0.0,
      stalled.size());
  if (watched)
    std::printf(" fds_before=%ld fds_after=%ld rss_kb_before=%ld rss_kb_peak=%ld rss_kb_after=%ld",
                fds0, fds1, rss0, rssPeak.load(), rss1);
  if (!all.firstError.empty()) std::printf(" first_error=\"%s\"", all.firstError.c_str());
  std::printf("\n");
  return all.errors == 0 && all.done > 0 ? 0 : 1;
}
