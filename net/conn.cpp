// Deadlines over Asio sockets.
#include "net/conn.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>

#include <asio/connect.hpp>
#include <asio/write.hpp>

namespace qg::net {

Clock::time_point after(int64_t ns) {
  Clock::time_point now = Clock::now();
  int64_t room =
      Clock::time_point::max().time_since_epoch().count() - now.time_since_epoch().count();
  if (ns >= room) return Clock::time_point::max();
  return now + std::chrono::nanoseconds(ns);
}

Conn::State::State(Socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

Conn::Conn(Socket socket, std::string remote)
    : state_(std::make_shared<State>(std::move(socket))), remote_(std::move(remote)) {
  asio::error_code ec;
  state_->socket.native_non_blocking(true, ec);  // splice relies on it, too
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

// Points the timer at the earliest deadline still ahead. A deadline already passed
// needs no timer: every operation checks the clock before it starts.
void Conn::arm(const std::shared_ptr<State>& s) {
  Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  for (Clock::time_point d : {s->readDeadline, s->writeDeadline})
    if (d > now && d < next) next = d;
  if (next == Clock::time_point::max()) {
    s->timer.cancel();
    return;
  }
  s->timer.expires_at(next);
  s->timer.async_wait([weak = std::weak_ptr<State>(s)](asio::error_code ec) {
    auto live = weak.lock();
    if (ec || !live || !live->socket.is_open()) return;
    asio::error_code ignored;
    live->socket.cancel(ignored);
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

asio::awaitable<base::Result<size_t>> Conn::readSome(asio::mutable_buffer buf) {
  for (;;) {
    if (auto ok = checkRead(); !ok) co_return tl::unexpected(ok.error());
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
  auto [ec] = co_await state_->socket.async_connect(ep, useResult);
  if (ec == asio::error::operation_aborted) co_return base::fail(kTimeout);
  if (ec) co_return base::fail(ec.message());
  co_return base::Status{};
}

}  // namespace qg::net
