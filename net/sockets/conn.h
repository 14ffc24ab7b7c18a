// A stream socket with absolute deadlines, for use inside one connection's coroutine.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <coroutine>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ip.h"
#include "net/runtime/attempt.h"
#include "net/runtime/deadlines.h"
#include "net/runtime/loop.h"
#include "net/runtime/task.h"
#include "net/sockets/endpoint.h"

namespace qg::net {

// Which way an operation goes: the deadline it runs under, the readiness it waits for.
enum class Direction { Read, Write };

class Conn {
 public:
  Conn() = default;
  // A non-blocking descriptor, owned from now on (closed also when this throws); `remote`
  // is the peer's address as text, for logs, and `peer` its IP where it has one. It joins
  // the loop's set only when an operation first has to wait, which most never do, and
  // leaves it by its close.
  Conn(Loop& loop, int fd, std::string_view remote, std::optional<base::IP> peer = std::nullopt);
  Conn(Conn&&) noexcept = default;
  // Closes what this Conn held.
  Conn& operator=(Conn&& other) noexcept;
  ~Conn();

  // Absolute times. An operation attempted at or after its deadline fails at once with
  // kTimeout; one under way fails when the deadline passes.
  void setReadDeadline(Clock::time_point at);
  void setWriteDeadline(Clock::time_point at);
  void setDeadline(Clock::time_point at);
  Clock::time_point writeDeadline() const { return state_->at(Direction::Write); }

  // Reads, writes and waits are tried when called, in the caller's frame, and make a
  // coroutine frame only if they must wait: await them at once.
  class Wait;

  // Bytes read, or 0 at the end of the stream.
  Attempt<base::Result<size_t>> readSome(std::span<char> buf);
  // One read that never waits: bytes read (0 at the end of the stream), or none when
  // nothing has come yet.
  base::Result<std::optional<size_t>> tryRead(std::span<char> buf);
  // One gathered write of a, then b, that never waits, under the write deadline: the
  // bytes the socket took, 0 when it took none.
  base::Result<size_t> tryWrite(std::span<const char> a, std::span<const char> b);
  // Writes both buffers whole, in order, as one gathered write where it can.
  Attempt<base::Status> writeAll(std::span<const char> a, std::span<const char> b = {});
  // Wait until the socket is readable or writable, under the read or write deadline.
  Wait waitReadable();
  Wait waitWritable();
  // Starts connecting the (open, unconnected) socket: true when it is connected at once
  // (a Unix socket), false while the handshake goes on (TCP, always). Fails at once
  // when the write deadline has passed, and with the system's error.
  base::Result<bool> startConnect(const Endpoint& ep);
  // The handshake started has ended: waits until it has, under the write deadline, and
  // fails with its error.
  Task<base::Status> finishConnect();
  // Both: connects the (open, unconnected) socket, under the write deadline.
  Task<base::Status> connect(const Endpoint& ep);

  // Runs `call` (a non-blocking system call: a count, or -1 and errno) again once the
  // socket is ready after each EAGAIN, each try under dir's deadline; failures carry errno.
  template <class Call>
  Attempt<base::Result<size_t>> whenReady(Direction dir, Call call);

  // What the kernel holds of the connection as it is about to be closed, in one look
  // (one call on a TCP socket whose bytes were all read, more when some may wait, four
  // on others). After our FIN, the peer's own closes a TCP socket: then no error, and
  // nothing left to keep.
  struct Ending {
    int error = 0;        // the connection failed (reset by the peer, say): its errno
    bool unread = false;  // received bytes not yet read
    bool unsent = false;  // written bytes the kernel still holds, unsent or unacknowledged
  };
  Ending ending() const;
  // The socket's error (SO_ERROR, which reading clears), 0 for none.
  int pendingError() const;
  // How many received bytes wait to be read (0 on any error).
  int bytesWaiting() const;
  // Whether the next read would meet urgent data's mark: the urgent byte waits there,
  // though FIONREAD counts nothing.
  bool atUrgentMark() const;
  // How many written bytes the kernel still holds, unsent or unacknowledged (0 on any error).
  int unsentBytes() const;
  // Reads and drops the received bytes waiting now, without waiting or checking a deadline.
  void dropWaiting();

  // Fails at once when the read (write) deadline has passed.
  base::Status checkRead() const;
  base::Status checkWrite() const;

  // Sends FIN after what has been written; reading stays possible.
  void shutdownSend();
  // Whether the peer has closed its sending side, or the connection has failed; asks
  // the kernel, reading nothing.
  bool peerClosed() const;
  // Whether the loop has reported the peer's end of stream, without an error: all it
  // sent has come by then, so a read begun after it that comes back short has taken
  // the last of it. Known only once the socket has waited to read.
  bool endReported() const { return state_->ended && !state_->marked && !state_->local; }
  // A Unix socket's read also stops short before passed descriptors: no end taken from it.
  void setLocal() { state_->local = true; }
  void close();

  bool isOpen() const { return state_ && state_->fd >= 0; }
  int fd() const { return state_->fd; }
  Loop& loop() const { return state_->loop; }
  // Made when first asked for (by a log line, mostly never) where the peer has an IP.
  const std::string& remote() const;
  // The peer's port, for remote() to be made from peerIP.
  void setPeerPort(uint16_t port) { peerPort_ = port; }
  const std::optional<base::IP>& peerIP() const { return peer_; }

 private:
  struct State final : Deadlined, Watch {
    State(Loop& loop, int fd) : fd(fd), loop(loop) {}
    ~State();
    std::span<const Clock::time_point> deadlines() const override { return deadline; }
    void deadlinePassed() override;
    void ready(uint32_t events) override;
    Clock::time_point& at(Direction dir) { return deadline[size_t(dir)]; }
    Clock::time_point at(Direction dir) const { return deadline[size_t(dir)]; }
    static constexpr uint8_t kRead = 1, kWrite = 2;
    // Its two deadlines, by Direction.
    Clock::time_point deadline[2] = {Clock::time_point::max(), Clock::time_point::max()};
    // In this order, the flags fill the gap beside fd: one state per connection, held
    // for as long as it is open, so its allocation's size class is worth a look.
    int fd;
    uint8_t watched = 0;  // the ways (kRead, kWrite) the loop's set watches; none at first
    bool ended = false;   // the peer's end of stream reported
    bool local = false;   // a Unix socket
    bool marked = false;  // urgent data reported: reads stop short at its mark
    Loop& loop;
    Pending reader, writer;
  };
  // Before a wait: fails when dir's deadline has passed, and has the loop's set watch
  // the socket for dir from the first such wait on. Then suspend() waits for readiness
  // or the deadline.
  base::Status readyToWait(Direction dir);
  auto suspend(Direction dir) {
    return (dir == Direction::Read ? state_->reader : state_->writer).suspend();
  }
  // What a call that went dir moved: a read's bytes are counted as taken.
  size_t counted(Direction dir, size_t n) {
    if (dir == Direction::Read) taken_ += uint32_t(n);
    return n;
  }
  base::Status check(Direction dir) const {
    return dir == Direction::Read ? checkRead() : checkWrite();
  }
  // After an EAGAIN: waits, then tries again, until the call does not find it again.
  template <class Call>
  Task<base::Result<size_t>> retryWhenReady(Direction dir, Call call);
  // What a gathered write left, after waiting for room.
  Task<base::Status> writeRest(std::span<const char> a, std::span<const char> b);

  // The state stays where it is when the Conn moves: the loop and the queue point at it.
  std::unique_ptr<State> state_;
  mutable std::string remote_;
  std::optional<base::IP> peer_;
  uint16_t peerPort_ = 0;
  // Bytes read from the socket, modulo 2^32, for ending(): what the kernel received
  // (less its FIN) equals it when nothing waits, as no receive buffer holds 4 GiB. Here
  // rather than in State, which it would take past its allocation's size class.
  uint32_t taken_ = 0;
};

// What waitReadable and waitWritable give: the deadline is checked and the loop's set
// joined when called, the wait made when awaited, in the awaiting frame; a waiting
// connection's frame holds no more than this.
class Conn::Wait {
 public:
  bool await_ready() const noexcept { return failed_ != 0; }
  void await_suspend(std::coroutine_handle<> h) noexcept { conn_.suspend(dir_).await_suspend(h); }
  // Woken by an edge, or by this way's deadline, which the check then reports.
  base::Status await_resume() const {
    if (failed_ == ETIMEDOUT) return timedOut();  // the loop's set never fails so
    if (failed_ != 0) return base::fail(std::strerror(failed_), failed_);
    return conn_.check(dir_);
  }

 private:
  friend class Conn;
  Wait(Conn& conn, Direction dir) : conn_(conn), dir_(dir) {
    if (auto ok = conn.readyToWait(dir); !ok) failed_ = ok.error().code ? ok.error().code : EIO;
  }
  Conn& conn_;
  Direction dir_;
  int failed_ = 0;  // why the wait cannot begin: ETIMEDOUT for the deadline, else errno
};

inline Conn::Wait Conn::waitReadable() {
  return Wait(*this, Direction::Read);
}

inline Conn::Wait Conn::waitWritable() {
  return Wait(*this, Direction::Write);
}

template <class Call>
Attempt<base::Result<size_t>> Conn::whenReady(Direction dir, Call call) {
  using Out = Attempt<base::Result<size_t>>;
  if (auto ok = check(dir); !ok) return Out::done(tl::unexpected(ok.error()));
  for (;;) {
    ssize_t n = call();
    if (n >= 0) return Out::done(counted(dir, size_t(n)));
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return Out::done(base::fail(std::strerror(err), err));
    return Out::rest(retryWhenReady(dir, std::move(call)));
  }
}

template <class Call>
Task<base::Result<size_t>> Conn::retryWhenReady(Direction dir, Call call) {
  for (;;) {
    auto prepared = readyToWait(dir);
    if (!prepared) co_return tl::unexpected(prepared.error());
    co_await suspend(dir);  // the loop's next edge or the deadline; the check tells which
    for (;;) {
      if (auto ok = check(dir); !ok) co_return tl::unexpected(ok.error());
      ssize_t n = call();
      if (n >= 0) co_return counted(dir, size_t(n));
      int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) co_return base::fail(std::strerror(err), err);
      break;
    }
  }
}

}  // namespace qg::net
