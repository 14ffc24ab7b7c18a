#include "net/conn.h"

#include "net/wake.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <linux/sockios.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace qg::net {

Conn::State::State(Socket s, int fd, const asio::generic::stream_protocol& protocol)
    : socket(std::move(s)),
      fd(fd),
      protocol(protocol),
      queue(asio::use_service<DeadlineQueue>(socket.get_executor().context())) {}

// A socket made closed here, not moved in: a socket that was never open has no
// reactor data to move.
Conn::State::State(asio::io_context& ctx, int fd, const asio::generic::stream_protocol& protocol)
    : socket(ctx), fd(fd), protocol(protocol), queue(asio::use_service<DeadlineQueue>(ctx)) {}

Conn::State::~State() {
  queue.remove(*this);
}

void Conn::State::deadlinePassed() {
  if (!socket.is_open()) return;  // not waiting: the next operation sees the deadline
  asio::error_code ignored;
  socket.cancel(ignored);  // no system call; a wait not past its deadline resumes
}

Conn::Conn(Socket socket, std::string remote) : remote_(std::move(remote)) {
  int fd = socket.native_handle();
  // The protocol is only needed to register a descriptor later; this one already is.
  state_ =
      std::make_unique<State>(std::move(socket), fd, asio::generic::stream_protocol(AF_UNSPEC, 0));
  // The direct reads and writes, and splice, rely on it.
  asio::error_code ec;
  state_->socket.native_non_blocking(true, ec);
}

Conn::Conn(asio::io_context& ctx, int fd, const asio::generic::stream_protocol& protocol,
           std::string remote, std::optional<access::IP> peer)
    : state_(std::make_unique<State>(ctx, fd, protocol)), remote_(std::move(remote)), peer_(peer) {}

base::Result<Socket*> Conn::reactorSocket() {
  Socket& s = state_->socket;
  if (!s.is_open()) {
    asio::error_code ec;
    s.assign(state_->protocol, state_->fd, ec);
    if (ec) return base::fail(ec.message());
  }
  return &s;
}

Conn::~Conn() {
  close();
}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
    remote_ = std::move(other.remote_);
    peer_ = other.peer_;
  }
  return *this;
}

void Conn::close() {
  if (!state_) return;
  if (state_->socket.is_open()) {
    asio::error_code ec;
    state_->socket.close(ec);
  } else if (state_->fd >= 0) {
    ::close(state_->fd);
  }
  state_.reset();
  descriptorFreed();
}

int Conn::bytesWaiting() const {
  int n = 0;
  return ::ioctl(state_->fd, FIONREAD, &n) == 0 ? n : 0;
}

int Conn::unsentBytes() const {
  int n = 0;
  return ::ioctl(state_->fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

void Conn::dropWaiting() {
  char sink[4096];
  // Only what is there now: a peer that keeps sending cannot keep us here.
  for (int left = bytesWaiting(); left > 0;) {
    ssize_t n = ::recv(state_->fd, sink, std::min(sizeof sink, size_t(left)), MSG_DONTWAIT);
    if (n <= 0) return;
    left -= int(n);
  }
}

asio::awaitable<void> Conn::waitPeerClosed(Clock::time_point until) {
  // The unread bytes already make the socket readable, so poll for the FIN itself, at
  // growing intervals; a peer quiet without it is stuck or no web server.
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
  if (state_) ::shutdown(state_->fd, SHUT_WR);
}

void Conn::setReadDeadline(Clock::time_point at) {
  state_->readDeadline = at;
  state_->queue.changed(*state_);
}

void Conn::setWriteDeadline(Clock::time_point at) {
  state_->writeDeadline = at;
  state_->queue.changed(*state_);
}

void Conn::setDeadline(Clock::time_point at) {
  state_->readDeadline = at;
  state_->writeDeadline = at;
  state_->queue.changed(*state_);
}

base::Status Conn::checkRead() const {
  if (Clock::now() >= state_->readDeadline) return timedOut();
  return {};
}

base::Status Conn::checkWrite() const {
  if (Clock::now() >= state_->writeDeadline) return timedOut();
  return {};
}

// Reads and writes try the system call first: most complete at once, and then no
// operation is queued and no completion goes through the scheduler.
base::Result<std::optional<size_t>> Conn::tryRead(asio::mutable_buffer buf) {
  if (auto ok = checkRead(); !ok) return tl::unexpected(ok.error());
  for (;;) {
    ssize_t n = ::recv(fd(), buf.data(), buf.size(), 0);
    if (n >= 0) return size_t(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return base::fail(std::strerror(errno), errno);
  }
}

asio::awaitable<base::Result<size_t>> Conn::readSome(asio::mutable_buffer buf) {
  return whenReady(Direction::Read,
                   [this, buf] { return ::recv(fd(), buf.data(), buf.size(), 0); });
}

asio::awaitable<base::Status> Conn::writeAll(asio::const_buffer a, asio::const_buffer b) {
  std::array<asio::const_buffer, 2> left = {a, b};
  while (left[0].size() + left[1].size() > 0) {
    auto sent = co_await whenReady(Direction::Write, [this, &left] {
      iovec iov[2] = {{const_cast<void*>(left[0].data()), left[0].size()},
                      {const_cast<void*>(left[1].data()), left[1].size()}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = iov[1].iov_len ? 2 : 1;
      return ::sendmsg(fd(), &msg, MSG_NOSIGNAL);
    });
    if (!sent) co_return tl::unexpected(sent.error());
    size_t skip = *sent;
    for (auto& buf : left) {
      size_t cut = std::min(skip, buf.size());
      buf += cut;
      skip -= cut;
    }
  }
  co_return base::Status{};
}

asio::awaitable<base::Status> Conn::wait(Direction dir) {
  const auto type =
      dir == Direction::Read ? asio::socket_base::wait_read : asio::socket_base::wait_write;
  for (;;) {
    auto ok = dir == Direction::Read ? checkRead() : checkWrite();
    if (!ok) co_return ok;
    auto socket = reactorSocket();
    if (!socket) co_return tl::unexpected(socket.error());
    auto [ec] = co_await (*socket)->async_wait(type, useResult);
    // Cancelled by the deadline timer: for us if our deadline passed, else for the other way.
    if (ec == asio::error::operation_aborted) continue;
    if (ec) co_return base::fail(ec.message());
    co_return base::Status{};
  }
}

asio::awaitable<base::Status> Conn::connect(const asio::generic::stream_protocol::endpoint& ep) {
  if (auto ok = checkWrite(); !ok) co_return ok;
  if (::connect(fd(), ep.data(), socklen_t(ep.size())) == 0) co_return base::Status{};
  // EAGAIN is no connect in progress: a Unix listener's queue is full, and the socket stays
  // unconnected.
  if (errno != EINPROGRESS) co_return base::fail(std::strerror(errno));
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
