// Worker threads.
#include "net/workers.h"

#include <csignal>

#include <pthread.h>

#include <asio/steady_timer.hpp>

namespace qg::net {

Workers::Workers(unsigned count) {
  if (count == 0) count = 1;
  for (unsigned i = 0; i < count; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
    // Asio creates a context's reactor (an epoll set, an eventfd and a timerfd) on first
    // use. Create it now, while descriptors are plentiful and before the worker runs:
    // left to the first accepted connection, it would be made on the accepting thread
    // while the worker waits, and could fail half made once descriptors run out.
    asio::steady_timer warm(*contexts_.back());
    // A worker's context runs for the life of the process: its deadline timer may
    // stay aimed when no connection is left.
    keepDeadlineTimerArmed(*contexts_.back());
  }
  for (auto& ctx : contexts_) {
    threads_.emplace_back([c = ctx.get()] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      c->run();
    });
  }
}

Workers::~Workers() {
  guards_.clear();
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_) t.join();
}

}  // namespace qg::net

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include "net/addr.h"

namespace qg::net {

base::Result<Accepted> acceptOne(int listenFd) {
  Accepted a;
  a.len = sizeof a.peer;
  a.fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&a.peer), &a.len,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (a.fd < 0) return base::fail(std::strerror(errno));
  return a;
}

Conn adopt(const Accepted& a, asio::io_context& ctx) {
  int protocol = a.peer.ss_family == AF_UNIX ? 0 : IPPROTO_TCP;
  return Conn(ctx, a.fd, asio::generic::stream_protocol(a.peer.ss_family, protocol),
              addressText(reinterpret_cast<const sockaddr*>(&a.peer), a.len));
}

}  // namespace qg::net
