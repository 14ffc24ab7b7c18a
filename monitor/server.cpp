#include "monitor/server.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "monitor/http.h"
#include "net/server/listen.h"
#include "net/sockets/conn.h"

namespace qg::monitor {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kExposition = "text/plain; version=0.0.4";
// Out of descriptors or memory, the next accept would fail alike: try again after this.
constexpr auto kRetryPause = 100ms;
constexpr int kAcceptsPerTurn = 64;
// What a client still sends after our answer is read and dropped for this long at most,
// so that our close sends no reset that could cut the answer.
constexpr auto kLinger = 1s;

int64_t ns(std::chrono::nanoseconds d) {
  return d.count();
}

std::string answer(const Request& req, const Pages& pages) {
  switch (req.route) {
    case Route::Metrics:
      return response("200 OK", kExposition, pages.metrics(), req.head);
    case Route::Health:
      if (std::string_view why = pages.notServing(); !why.empty())
        return response("503 Service Unavailable", kText, std::string(why) + "\n", req.head);
      return response("200 OK", kText, "ok\n", req.head);
    case Route::NotFound:
      return response("404 Not Found", kText, "not found\n", req.head);
    case Route::MethodNotAllowed:
      return response("405 Method Not Allowed", kText, "method not allowed\n", false,
                      "Allow: GET, HEAD");
    case Route::BadRequest:
      break;
  }
  return response("400 Bad Request", kText, "bad request\n");
}

// One request, its answer, the close. A head that is too long, malformed, or not whole
// by the deadline gets a 400; a client that closes before sending anything, nothing.
net::Task<void> serveConn(net::Conn conn, const Pages& pages) {
  conn.setReadDeadline(net::after(ns(Server::kDeadline)));
  auto buf = std::make_unique_for_overwrite<char[]>(kMaxHead);
  size_t have = 0;
  Request req;  // a bad request until a whole head says otherwise
  for (;;) {
    if (have == kMaxHead) break;
    auto n = co_await conn.readSome({buf.get() + have, kMaxHead - have});
    if (!n) break;
    if (*n == 0) {
      if (have == 0) co_return;
      break;
    }
    have += *n;
    if (size_t end = headEnd({buf.get(), have}); end != 0) {
      req = parseRequest({buf.get(), end});
      break;
    }
  }
  const std::string out = answer(req, pages);
  conn.setWriteDeadline(net::after(ns(Server::kDeadline)));
  (void)co_await conn.writeAll(out);
  conn.shutdownSend();
  conn.setReadDeadline(net::after(ns(kLinger)));
  for (;;) {
    auto n = co_await conn.readSome({buf.get(), kMaxHead});
    if (!n || *n == 0) break;
  }
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::start(int listenFd, Pages pages) {
  std::unique_ptr<Server> s;
  try {
    s.reset(new Server(listenFd, std::move(pages)));
  } catch (const std::exception& e) {
    ::close(listenFd);
    return base::fail(e.what());
  }
  // Connections are handed over once they have sent something (or after a few seconds):
  // the kernel, not our descriptors, holds those that connect and stay silent.
  const int deferSeconds = int(kDeadline.count());
  ::setsockopt(listenFd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
  int flags = ::fcntl(listenFd, F_GETFL);
  if (flags < 0 || ::fcntl(listenFd, F_SETFL, flags | O_NONBLOCK) != 0)
    return base::fail(std::strerror(errno));
  // What the set cannot watch now fails the start, rather than a listener that is deaf.
  if (auto joined = s->loop_.add(listenFd, *s, EPOLLIN); !joined)
    return base::fail("cannot watch the metrics listener: " + joined.error().msg);
  s->listening_ = true;
  if (auto held = s->spare_.hold(); !held) return tl::unexpected(held.error());
  s->loop_.setDescriptors(s.get());
  try {
    s->thread_ = std::thread([p = s.get()] { p->run(); });
  } catch (const std::system_error& e) {
    return base::fail(e.what());
  }
  return s;
}

Server::~Server() {
  stop_ = true;
  loop_.wake();
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

void Server::run() {
  // A write to a client that has gone fails as an error, never as the signal.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  while (!stop_.load(std::memory_order_relaxed)) {
    int maxWait = -1;
    if (!listening_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(retryAt_ - net::Clock::now());
      maxWait = int(std::max<int64_t>(0, left.count()));
    }
    loop_.turn(maxWait, [this] { afterWait(); });
  }
}

void Server::setListening(bool on) {
  if (on == listening_) return;
  if (on) {
    if (auto joined = loop_.add(fd_, *this, EPOLLIN); !joined) {
      retryAt_ = net::Clock::now() + kRetryPause;
      return;
    }
  } else {
    loop_.remove(fd_);
    retryAt_ = net::Clock::now() + kRetryPause;
  }
  listening_ = on;
}

void Server::afterWait() {
  if (!listening_) {
    if (net::Clock::now() >= retryAt_) setListening(true);
    return;
  }
  if (!std::exchange(ready_, false)) return;
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    auto a = net::acceptOne(fd_);
    if (!a) {
      const int err = a.error().code;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if ((err == EMFILE || err == ENFILE) && loop_.releaseReserveDescriptor()) continue;
      if (net::acceptShouldPause(err)) {
        setListening(false);
        return;
      }
      continue;  // that one connection's own failure
    }
    if (loop_.spawnedCount() >= kMaxConnections) {
      answerAtOnce(a->fd);
      (void)spare_.hold();  // if it was that one's
      continue;
    }
    serveOne(a->fd);
  }
}

// No room: a head already whole (a scraper's comes with its connect, and the listener
// hands over only connections that have sent something) is answered now, without a wait,
// and the connection closed; else it is closed unanswered. Slow clients holding every
// room so lock out no scrape.
void Server::answerAtOnce(int fd) {
  char buf[kMaxHead];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) {
    if (size_t end = headEnd({buf, size_t(n)}); end != 0 && size_t(n) == end) {
      const std::string out = answer(parseRequest({buf, end}), pages_);
      if (::send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(out.size()))
        ::shutdown(fd, SHUT_WR);
    }
  }
  ::close(fd);
}

void Server::serveOne(int fd) {
  std::optional<net::Conn> conn;
  try {
    conn.emplace(loop_, fd, std::string());
  } catch (...) {
    ::close(fd);
    return;
  }
  try {
    loop_.spawn(serveConn(std::move(*conn), pages_));
  } catch (...) {
    // No frame for it: the descriptor closes with the Conn.
  }
}

}  // namespace qg::monitor
