#include "net/sockets/conn.h"

#include "base/check.h"
#include "net/sockets/addr.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <linux/sockios.h>
#include <linux/tcp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace qg::net {

Conn::State::~State() {
  loop.deadlines().remove(*this);
}

// Each way is woken only by what can end its wait: the deadline of that way, or an edge
// that way (an error or hang-up ends both).
void Conn::State::deadlinePassed() {
  Clock::time_point now = Clock::now();
  if (at(Direction::Read) <= now) loop.schedule(reader);
  if (at(Direction::Write) <= now) loop.schedule(writer);
}

void Conn::State::ready(uint32_t events) {
  // A reset reports the half-close too, with an error: then the next read tells.
  if (events & EPOLLPRI) marked = true;  // urgent data: a read stops at its mark
  if ((events & EPOLLRDHUP) && !(events & EPOLLERR)) ended = true;
  if (events & (EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) loop.schedule(reader);
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) loop.schedule(writer);
}

Conn::Conn(Loop& loop, int fd, std::string_view remote, std::optional<base::IP> peer) try
    : state_(std::make_unique<State>(loop, fd)), remote_(remote), peer_(peer) {
} catch (...) {
  ::close(fd);  // owned from the call on: nothing else would close it
}

Conn::~Conn() {
  close();
}

const std::string& Conn::remote() const {
  if (remote_.empty() && peer_) remote_ = addressText(*peer_, peerPort_);
  return remote_;
}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
    remote_ = std::move(other.remote_);
    peer_ = other.peer_;
    peerPort_ = other.peerPort_;
    taken_ = other.taken_;
  }
  return *this;
}

void Conn::close() {
  if (!state_) return;
  Loop& loop = state_->loop;
  // Closed only outside dispatch, so no event of the wait in hand reaches a reused descriptor.
  QG_ASSERT(!loop.dispatching(), "a descriptor is closed only outside dispatch");
  if (state_->fd >= 0) ::close(state_->fd);  // leaves the loop's set with it
  state_.reset();
  loop.descriptorFreed();
}

namespace {

// tcp_info's tcpi_state, as the kernel numbers them (its uapi headers give no names).
enum TcpState : uint8_t { kClose = 7, kCloseWait = 8, kLastAck = 9, kClosing = 11 };

}  // namespace

Conn::Ending Conn::ending() const {
  Ending e;
  tcp_info info{};
  socklen_t len = sizeof info;
  constexpr socklen_t kNeeded =
      offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes;
  if (::getsockopt(state_->fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && len >= kNeeded) {
    if (info.tcpi_state == kClose) {
      // Reset or timed out (the error says which, unless a failed write has taken it), or
      // ended in order after our FIN (no error).
      e.error = pendingError();
      return e;  // nothing left to keep for the peer
    }
    // The peer's FIN takes a sequence number, counted among the bytes received.
    const bool finReceived =
        info.tcpi_state == kCloseWait || info.tcpi_state == kLastAck || info.tcpi_state == kClosing;
    // Equal counts are all read. Unequal ones are asked again: an urgent byte the reads
    // skipped was received but never taken, one they have not reached yet waits though
    // FIONREAD says none, and a FIN may come between the state and the counts.
    e.unread = uint32_t(info.tcpi_bytes_received) - uint32_t(finReceived) != taken_ &&
               (bytesWaiting() > 0 || atUrgentMark());
    e.unsent = info.tcpi_notsent_bytes > 0 || info.tcpi_unacked > 0;
    return e;
  }
  // Not TCP (a Unix socket), or a kernel too old to tell.
  if ((e.error = pendingError()) != 0) return e;
  e.unread = bytesWaiting() > 0;
  e.unsent = unsentBytes() > 0;
  return e;
}

int Conn::pendingError() const {
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(state_->fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 ? err : errno;
}

int Conn::bytesWaiting() const {
  int n = 0;
  return ::ioctl(state_->fd, FIONREAD, &n) == 0 ? n : 0;
}

bool Conn::atUrgentMark() const {
  int at = 0;
  return ::ioctl(state_->fd, SIOCATMARK, &at) == 0 && at;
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
    left -= int(counted(Direction::Read, size_t(n)));
  }
}

bool Conn::peerClosed() const {
  pollfd p{fd(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

void Conn::shutdownSend() {
  if (state_) ::shutdown(state_->fd, SHUT_WR);
}

void Conn::setReadDeadline(Clock::time_point at) {
  state_->at(Direction::Read) = at;
  state_->loop.deadlines().changed(*state_);
}

void Conn::setWriteDeadline(Clock::time_point at) {
  state_->at(Direction::Write) = at;
  state_->loop.deadlines().changed(*state_);
}

void Conn::setDeadline(Clock::time_point at) {
  state_->at(Direction::Read) = at;
  state_->at(Direction::Write) = at;
  state_->loop.deadlines().changed(*state_);
}

base::Status Conn::checkRead() const {
  if (Clock::now() >= state_->at(Direction::Read)) return timedOut();
  return {};
}

base::Status Conn::checkWrite() const {
  if (Clock::now() >= state_->at(Direction::Write)) return timedOut();
  return {};
}

// Reads and writes try the system call first: most complete at once, and then no
// operation is queued and no completion goes through the scheduler.
base::Result<std::optional<size_t>> Conn::tryRead(std::span<char> buf) {
  if (auto ok = checkRead(); !ok) return tl::unexpected(ok.error());
  for (;;) {
    ssize_t n = ::recv(fd(), buf.data(), buf.size(), 0);
    if (n >= 0) return counted(Direction::Read, size_t(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return base::fail(std::strerror(errno), errno);
  }
}

Attempt<base::Result<size_t>> Conn::readSome(std::span<char> buf) {
  return whenReady(Direction::Read,
                   [this, buf] { return ::recv(fd(), buf.data(), buf.size(), 0); });
}

namespace {

ssize_t sendBoth(int fd, std::span<const char> a, std::span<const char> b) {
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = iov[1].iov_len ? 2 : 1;
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}

// Drops the first n bytes of the two.
void advance(std::span<const char>& a, std::span<const char>& b, size_t n) {
  for (auto* buf : {&a, &b}) {
    size_t cut = std::min(n, buf->size());
    *buf = buf->subspan(cut);
    n -= cut;
  }
}

}  // namespace

base::Result<size_t> Conn::tryWrite(std::span<const char> a, std::span<const char> b) {
  if (auto ok = checkWrite(); !ok) return tl::unexpected(ok.error());
  for (;;) {
    ssize_t n = sendBoth(fd(), a, b);
    if (n >= 0) return size_t(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return base::fail(std::strerror(errno), errno);
  }
}

Attempt<base::Status> Conn::writeAll(std::span<const char> a, std::span<const char> b) {
  using Out = Attempt<base::Status>;
  if (auto ok = checkWrite(); !ok) return Out::done(ok);
  if (a.size() + b.size() == 0) return Out::done(base::Status{});
  for (;;) {
    ssize_t n = sendBoth(fd(), a, b);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return Out::done(base::fail(std::strerror(errno), errno));
    if (n > 0) advance(a, b, size_t(n));
    if (a.size() + b.size() == 0) return Out::done(base::Status{});
    // Short, or none taken: the buffer is full, and the next try waits for room.
    return Out::rest(writeRest(a, b));
  }
}

Task<base::Status> Conn::writeRest(std::span<const char> a, std::span<const char> b) {
  for (;;) {
    auto prepared = readyToWait(Direction::Write);
    if (!prepared) co_return prepared;
    co_await suspend(Direction::Write);
    for (;;) {
      if (auto ok = checkWrite(); !ok) co_return ok;
      ssize_t n = sendBoth(fd(), a, b);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0) co_return base::fail(std::strerror(errno), errno);
      advance(a, b, size_t(n));
      if (a.size() + b.size() == 0) co_return base::Status{};
      break;  // short: the buffer is full again
    }
  }
}

base::Status Conn::readyToWait(Direction dir) {
  auto ok = dir == Direction::Read ? checkRead() : checkWrite();
  if (!ok) return ok;
  // Only the way waited on: a socket joined for a read is not reported writable, at
  // once and for nothing, as it nearly always is. Joining, or the change, reports what
  // is ready already, so nothing that came before is missed.
  State& s = *state_;
  const uint8_t way = dir == Direction::Read ? State::kRead : State::kWrite;
  if (!(s.watched & way)) {
    const uint8_t ways = s.watched | way;
    const uint32_t events = ((ways & State::kRead) ? Loop::kReadEvents : 0) |
                            ((ways & State::kWrite) ? Loop::kWriteEvents : 0);
    auto done = s.watched ? s.loop.modify(s.fd, s, events) : s.loop.add(s.fd, s, events);
    if (!done) return done;
    s.watched = ways;
  }
  return {};
}

base::Result<bool> Conn::startConnect(const Endpoint& ep) {
  if (auto ok = checkWrite(); !ok) return tl::unexpected(ok.error());
  if (::connect(fd(), ep.data(), socklen_t(ep.size())) == 0) return true;
  // EAGAIN is no connect in progress: a Unix listener's queue is full, and the socket stays
  // unconnected.
  if (errno != EINPROGRESS) return base::fail(std::strerror(errno));
  return false;
}

Task<base::Status> Conn::finishConnect() {
  // Connected, or failed, once writable; the deadline fails the wait with a time-out.
  auto ready = co_await waitWritable();
  if (!ready) co_return ready;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) co_return base::fail(std::strerror(err));
  co_return base::Status{};
}

Task<base::Status> Conn::connect(const Endpoint& ep) {
  auto started = startConnect(ep);
  if (!started) co_return tl::unexpected(started.error());
  if (*started) co_return base::Status{};
  co_return co_await finishConnect();
}

}  // namespace qg::net
