// Deadlines over Asio sockets.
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

Clock::time_point after(int64_t ns) {
  Clock::time_point now = Clock::now();
  int64_t room =
      Clock::time_point::max().time_since_epoch().count() - now.time_since_epoch().count();
  if (ns >= room) return Clock::time_point::max();
  return now + std::chrono::nanoseconds(ns);
}

// A binary min-heap of the connections that have a deadline ahead, by the earliest
// one, and one timer aimed at the top. The timer is aimed again only when a deadline
// comes sooner than the one it is aimed at; when it fires it deals with what has passed
// and aims at the new top. Deadlines mostly are "now plus a fixed time", so new ones
// come later than the top and cost no system call, and a connection that ends before
// its deadline just leaves the heap.
class DeadlineQueue : public asio::detail::execution_context_service_base<DeadlineQueue> {
 public:
  explicit DeadlineQueue(asio::execution_context& ctx)
      : execution_context_service_base(ctx),
        timer_(static_cast<asio::io_context&>(ctx).get_executor()) {}

  void shutdown() override { down_ = true; }

  void keepArmed() { keepArmed_ = true; }

  // s->due has changed: move s to its place, into the heap or out of it.
  void update(Conn::State* s) {
    if (s->due == Clock::time_point::max()) {
      remove(s);
      return;
    }
    place(s);
    aim();
  }

  void remove(Conn::State* s) {
    if (s->slot == npos) return;
    size_t at = s->slot;
    s->slot = npos;
    Conn::State* last = heap_.back();
    heap_.pop_back();
    if (last != s) {
      heap_[at] = last;
      last->slot = at;
      up(down(at));
    }
    if (heap_.empty() && !keepArmed_ && armed_) {
      armed_ = false;
      timer_.cancel();
    }
  }

 private:
  static constexpr size_t npos = size_t(-1);

  // Into the heap, or to its new place there, without aiming the timer.
  void place(Conn::State* s) {
    if (s->slot == npos) {
      s->slot = heap_.size();
      heap_.push_back(s);
    }
    up(down(s->slot));
  }
  void put(size_t at, Conn::State* s) {
    heap_[at] = s;
    s->slot = at;
  }
  size_t up(size_t at) {
    while (at > 0) {
      size_t parent = (at - 1) / 2;
      if (heap_[parent]->due <= heap_[at]->due) break;
      Conn::State* p = heap_[parent];
      put(parent, heap_[at]);
      put(at, p);
      at = parent;
    }
    return at;
  }
  size_t down(size_t at) {
    for (;;) {
      size_t least = at;
      for (size_t child : {2 * at + 1, 2 * at + 2})
        if (child < heap_.size() && heap_[child]->due < heap_[least]->due) least = child;
      if (least == at) return at;
      Conn::State* c = heap_[least];
      put(least, heap_[at]);
      put(at, c);
      at = least;
    }
  }

  void aim() {
    if (heap_.empty() || down_) return;
    Clock::time_point next = heap_.front()->due;
    if (armed_ && armedAt_ <= next) return;
    armed_ = true;
    armedAt_ = next;
    timer_.expires_at(next);  // a wait already pending ends as cancelled, and is ignored
    timer_.async_wait([this](asio::error_code ec) {
      if (!ec) fire();
    });
  }

  void fire() {
    armed_ = false;
    Clock::time_point now = Clock::now();
    while (!heap_.empty() && heap_.front()->due <= now) {
      Conn::State* s = heap_.front();
      remove(s);
      if ((s->readDeadline <= now || s->writeDeadline <= now) && s->socket.is_open()) {
        asio::error_code ignored;
        s->socket.cancel(ignored);  // the operation sees its deadline passed, and fails
      }
      s->due = Clock::time_point::max();
      for (Clock::time_point d : {s->readDeadline, s->writeDeadline})
        if (d > now && d < s->due) s->due = d;
      if (s->due != Clock::time_point::max()) place(s);
    }
    aim();  // once, at what is now the earliest
  }

  Timer timer_;
  std::vector<Conn::State*> heap_;
  bool armed_ = false;  // a wait on the timer is pending, due at armedAt_
  Clock::time_point armedAt_;
  bool keepArmed_ = false;
  bool down_ = false;
};

void keepDeadlineTimerArmed(asio::io_context& ctx) {
  asio::use_service<DeadlineQueue>(ctx).keepArmed();
}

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
  queue.remove(this);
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
           std::string remote)
    : state_(std::make_unique<State>(ctx, fd, protocol)), remote_(std::move(remote)) {}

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
  if (state_) ::shutdown(state_->fd, SHUT_WR);
}

// Aims the connection at the earliest deadline still ahead. A deadline already passed
// needs no timer: every operation checks the clock before it starts, and one already
// waiting is woken to check it now.
void Conn::deadlinesChanged() {
  Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  bool passed = false;
  for (Clock::time_point d : {state_->readDeadline, state_->writeDeadline}) {
    if (d <= now) passed = true;
    if (d > now && d < next) next = d;
  }
  if (passed && state_->socket.is_open()) {
    asio::error_code ignored;
    state_->socket.cancel(ignored);  // no system call; a wait not past its deadline resumes
  }
  if (next == state_->due) return;
  state_->due = next;
  state_->queue.update(state_.get());
}

void Conn::setReadDeadline(Clock::time_point at) {
  state_->readDeadline = at;
  deadlinesChanged();
}

void Conn::setWriteDeadline(Clock::time_point at) {
  state_->writeDeadline = at;
  deadlinesChanged();
}

void Conn::setDeadline(Clock::time_point at) {
  state_->readDeadline = at;
  state_->writeDeadline = at;
  deadlinesChanged();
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
    auto socket = reactorSocket();
    if (!socket) co_return tl::unexpected(socket.error());
    auto [ec, n] = co_await (*socket)->async_read_some(buf, useResult);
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
    auto socket = reactorSocket();
    if (!socket) co_return tl::unexpected(socket.error());
    auto [ec, n] = co_await (*socket)->async_write_some(left, useResult);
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
    auto socket = reactorSocket();
    if (!socket) co_return tl::unexpected(socket.error());
    auto [ec] = co_await (*socket)->async_wait(type, useResult);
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
