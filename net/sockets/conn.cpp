#include "net/sockets/conn.h"

#include "base/check.h"
#include "net/sockets/addr.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <linux/sockios.h>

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
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) loop.schedule(reader);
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
    if (n >= 0) return size_t(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return base::fail(std::strerror(errno), errno);
  }
}

Task<base::Result<size_t>> Conn::readSome(std::span<char> buf) {
  return whenReady(Direction::Read,
                   [this, buf] { return ::recv(fd(), buf.data(), buf.size(), 0); });
}

Task<base::Status> Conn::writeAll(std::span<const char> a, std::span<const char> b) {
  std::array<std::span<const char>, 2> left = {a, b};
  while (left[0].size() + left[1].size() > 0) {
    auto sent = co_await whenReady(Direction::Write, [this, &left] {
      iovec iov[2] = {{const_cast<char*>(left[0].data()), left[0].size()},
                      {const_cast<char*>(left[1].data()), left[1].size()}};
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = iov[1].iov_len ? 2 : 1;
      return ::sendmsg(fd(), &msg, MSG_NOSIGNAL);
    });
    if (!sent) co_return tl::unexpected(sent.error());
    size_t skip = *sent;
    for (auto& buf : left) {
      size_t cut = std::min(skip, buf.size());
      buf = buf.subspan(cut);
      skip -= cut;
    }
  }
  co_return base::Status{};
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

// No coroutine itself: the checks before the wait are made here, so that the frame a
// waiting connection holds needs no room for their result. A failure gets a frame of
// its own, made only then.
Task<base::Status> Conn::wait(Direction dir) {
  auto prepared = readyToWait(dir);
  if (!prepared) return failed(std::move(prepared.error()));
  return suspendThenCheck(*this, dir);
}

Task<base::Status> Conn::failed(base::Error e) {
  co_return tl::unexpected(std::move(e));
}

Task<base::Status> Conn::suspendThenCheck(Conn& conn, Direction dir) {
  co_await conn.suspend(dir);
  // Woken by an edge, or by this way's deadline, which the check then reports.
  co_return dir == Direction::Read ? conn.checkRead() : conn.checkWrite();
}

Task<base::Status> Conn::connect(const Endpoint& ep) {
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
