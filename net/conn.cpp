// Deadlines over Asio sockets.
#include "net/conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qg::net {

Clock::time_point after(int64_t ns) {
  Clock::time_point now = Clock::now();
  int64_t room =
      Clock::time_point::max().time_since_epoch().count() - now.time_since_epoch().count();
  if (ns >= room) return Clock::time_point::max();
  return now + std::chrono::nanoseconds(ns);
}

Conn::State::State(Socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

Conn::Conn(Socket socket, std::string remote, bool nonBlocking)
    : state_(std::make_shared<State>(std::move(socket))), remote_(std::move(remote)) {
  // The direct reads and writes, and splice, rely on it.
  asio::error_code ec;
  if (!nonBlocking) state_->socket.native_non_blocking(true, ec);
}

Conn::~Conn() {
  close();
}

void Conn::close() {
  if (!state_) return;
  asio::error_code ec;
  state_->timer.cancel();
  state_->socket.close(ec);
  state_.reset();
}

int Conn::bytesWaiting() const {
  int n = 0;
  return ::ioctl(state_->socket.native_handle(), FIONREAD, &n) == 0 ? n : 0;
}

asio::awaitable<void> Conn::waitPeerClosed(Clock::time_point until) {
  // The reactor reports readability, which the unread bytes already give, not the
  // peer's FIN; so look for the FIN directly, at growing intervals. A web server sends
  // it within a millisecond or so of reading our answer. One that goes quiet without
  // it is stuck writing into our full buffer, or is no web server: waiting longer
  // would only hold the connection.
  constexpr std::chrono::milliseconds kQuiet(250);
  asio::steady_timer pause(state_->socket.get_executor());
  std::chrono::milliseconds step(1);
  int queued = -1;
  auto changed = Clock::now();
  for (;;) {
    pollfd p{fd(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) co_return;
    auto now = Clock::now();
    int n = 0;
    if (::ioctl(fd(), FIONREAD, &n) == 0 && n != queued) {
      queued = n;
      changed = now;
    }
    if (now >= until || now - changed >= kQuiet) co_return;
    pause.expires_at(std::min(until, now + step));
    co_await pause.async_wait(useResult);
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
}

void Conn::shutdownSend() {
  asio::error_code ec;
  if (state_) state_->socket.shutdown(asio::socket_base::shutdown_send, ec);
}

// Makes sure the timer fires no later than the earliest deadline still ahead. A timer
// already due sooner is left alone: when it fires it cancels what is pending only if a
// deadline has really passed, and aims again. So moving a deadline later, or setting
// one after an earlier one, costs nothing. A deadline already passed needs no timer:
// every operation checks the clock before it starts.
void Conn::arm(const std::shared_ptr<State>& s) {
  Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  for (Clock::time_point d : {s->readDeadline, s->writeDeadline})
    if (d > now && d < next) next = d;
  if (next == Clock::time_point::max()) return;
  if (s->armed && s->armedAt <= next) return;
  s->armed = true;
  s->armedAt = next;
  s->timer.expires_at(next);  // a wait already pending ends as cancelled
  s->timer.async_wait([weak = std::weak_ptr<State>(s)](asio::error_code ec) {
    auto live = weak.lock();
    if (ec || !live || !live->socket.is_open()) return;
    live->armed = false;
    Clock::time_point at = Clock::now();
    if (live->readDeadline <= at || live->writeDeadline <= at) {
      asio::error_code ignored;
      live->socket.cancel(ignored);
    }
    arm(live);
  });
}

void Conn::setReadDeadline(Clock::time_point at) {
  state_->readDeadline = at;
  arm(state_);
}

void Conn::setWriteDeadline(Clock::time_point at) {
  state_->writeDeadline = at;
  arm(state_);
}

void Conn::setDeadline(Clock::time_point at) {
  state_->readDeadline = at;
  state_->writeDeadline = at;
  arm(state_);
}

base::Status Conn::checkRead() const {
  if (Clock::now() >= state_->readDeadline) return base::fail(kTimeout);
  return {};
}

base::Status Conn::checkWrite() const {
  if (Clock::now() >= state_->writeDeadline) return base::fail(kTimeout);
  return {};
}

// Reads and writes try the system call first: most complete at once, and then no
// operation is queued and no completion goes through the scheduler. Only when the
// socket is not ready does Asio's operation wait for it.
asio::awaitable<base::Result<size_t>> Conn::readSome(asio::mutable_buffer buf) {
  for (;;) {
    if (auto ok = checkRead(); !ok) co_return tl::unexpected(ok.error());
    ssize_t got = ::recv(fd(), buf.data(), buf.size(), 0);
    if (got >= 0) co_return size_t(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return base::fail(std::strerror(errno));
    auto [ec, n] = co_await state_->socket.async_read_some(buf, useResult);
    if (ec == asio::error::eof) co_return size_t(0);
    // Cancelled by the timer: for us if our deadline passed, else for the other side.
    if (ec == asio::error::operation_aborted) continue;
    if (ec) co_return base::fail(ec.message());
    co_return n;
  }
}

asio::awaitable<base::Status> Conn::writeAll(asio::const_buffer a, asio::const_buffer b) {
  std::array<asio::const_buffer, 2> bufs = {a, b};
  size_t total = a.size() + b.size();
  size_t done = 0;
  while (done < total) {
    if (auto ok = checkWrite(); !ok) co_return ok;
    std::array<asio::const_buffer, 2> left = bufs;
    size_t skip = done;
    for (auto& buf : left) {
      size_t cut = std::min(skip, buf.size());
      buf += cut;
      skip -= cut;
    }
    iovec iov[2] = {{const_cast<void*>(left[0].data()), left[0].size()},
                    {const_cast<void*>(left[1].data()), left[1].size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = iov[1].iov_len ? 2 : 1;
    ssize_t sent = ::sendmsg(fd(), &msg, MSG_NOSIGNAL);
    if (sent >= 0) {
      done += size_t(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return base::fail(std::strerror(errno));
    auto [ec, n] = co_await state_->socket.async_write_some(left, useResult);
    done += n;
    if (ec == asio::error::operation_aborted) continue;
    if (ec) co_return base::fail(ec.message());
  }
  co_return base::Status{};
}

asio::awaitable<base::Status> Conn::wait(asio::socket_base::wait_type type, bool forRead) {
  for (;;) {
    auto ok = forRead ? checkRead() : checkWrite();
    if (!ok) co_return ok;
    auto [ec] = co_await state_->socket.async_wait(type, useResult);
    if (ec == asio::error::operation_aborted) continue;
    if (ec) co_return base::fail(ec.message());
    co_return base::Status{};
  }
}

asio::awaitable<base::Status> Conn::waitReadable() {
  return wait(asio::socket_base::wait_read, true);
}

asio::awaitable<base::Status> Conn::waitWritable() {
  return wait(asio::socket_base::wait_write, false);
}

asio::awaitable<base::Status> Conn::connect(const asio::generic::stream_protocol::endpoint& ep) {
  if (auto ok = checkWrite(); !ok) co_return ok;
  if (::connect(fd(), ep.data(), socklen_t(ep.size())) == 0) co_return base::Status{};
  if (errno != EINPROGRESS && errno != EAGAIN) co_return base::fail(std::strerror(errno));
  // Over loopback the handshake has usually completed by the time connect returns; one
  // look at the state then spares a wait for writability and the wake-up it costs.
  tcp_info info{};
  socklen_t infoLen = sizeof info;
  if (::getsockopt(fd(), IPPROTO_TCP, TCP_INFO, &info, &infoLen) == 0 &&
      info.tcpi_state == TCP_ESTABLISHED)
    co_return base::Status{};
  // Connected, or failed, once writable; the deadline fails the wait with a time-out.
  auto ready = co_await waitWritable();
  if (!ready) co_return ready;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) co_return base::fail(std::strerror(err));
  co_return base::Status{};
}

}  // namespace qg::net
