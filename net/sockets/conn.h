// A stream socket with absolute deadlines, for use inside one connection's coroutine.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ip.h"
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

  // Bytes read, or 0 at the end of the stream.
  Task<base::Result<size_t>> readSome(std::span<char> buf);
  // One read that never waits: bytes read (0 at the end of the stream), or none when
  // nothing has come yet.
  base::Result<std::optional<size_t>> tryRead(std::span<char> buf);
  // Writes both buffers whole, in order, as one gathered write where it can.
  Task<base::Status> writeAll(std::span<const char> a, std::span<const char> b = {});
  // Wait until the socket is readable or writable, under the read or write deadline.
  // The deadline and the loop's set are looked at when called, not when awaited: await
  // at once.
  Task<base::Status> waitReadable() { return wait(Direction::Read); }
  Task<base::Status> waitWritable() { return wait(Direction::Write); }
  // Connects the (open, unconnected) socket, under the write deadline.
  Task<base::Status> connect(const Endpoint& ep);

  // Runs `call` (a non-blocking system call: a count, or -1 and errno) again once the
  // socket is ready after each EAGAIN, each try under dir's deadline; failures carry errno.
  template <class Call>
  Task<base::Result<size_t>> whenReady(Direction dir, Call call);

  // How many received bytes wait to be read (0 on any error).
  int bytesWaiting() const;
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
  Task<base::Status> wait(Direction dir);
  static Task<base::Status> suspendThenCheck(Conn& conn, Direction dir);
  static Task<base::Status> failed(base::Error e);

  // The state stays where it is when the Conn moves: the loop and the queue point at it.
  std::unique_ptr<State> state_;
  mutable std::string remote_;
  std::optional<base::IP> peer_;
  uint16_t peerPort_ = 0;
};

template <class Call>
Task<base::Result<size_t>> Conn::whenReady(Direction dir, Call call) {
  for (;;) {
    auto ok = dir == Direction::Read ? checkRead() : checkWrite();
    if (!ok) co_return tl::unexpected(ok.error());
    ssize_t n = call();
    if (n >= 0) co_return size_t(n);
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return base::fail(std::strerror(err), err);
    auto prepared = readyToWait(dir);
    if (!prepared) co_return tl::unexpected(prepared.error());
    co_await suspend(dir);  // the loop's next edge or the deadline; the top checks which
  }
}

}  // namespace qg::net
