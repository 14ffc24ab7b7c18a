// A stream socket with absolute deadlines, for use inside one connection's coroutine.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/basic_stream_socket.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "access/ip.h"
#include "base/error.h"
#include "net/deadlines.h"

namespace qg::net {

using Socket = asio::basic_stream_socket<asio::generic::stream_protocol, Executor>;

// The io_context behind a coroutine's executor.
inline asio::io_context& contextOf(const asio::any_io_executor& ex) {
  return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
}

inline constexpr auto useResult = asio::experimental::as_tuple(asio::use_awaitable);

// Which way an operation goes: the deadline it runs under, the readiness it waits for.
enum class Direction { Read, Write };

class Conn {
 public:
  Conn() = default;
  // The socket must be open; `remote` is the peer's address as text, for logs.
  Conn(Socket socket, std::string remote);
  // A non-blocking descriptor, owned from now on, and the peer's IP where it has one. It
  // joins the reactor only when an operation first has to wait, which most never do.
  Conn(asio::io_context& ctx, int fd, const asio::generic::stream_protocol& protocol,
       std::string remote, std::optional<access::IP> peer = std::nullopt);
  Conn(Conn&&) noexcept = default;
  // Closes what this Conn held: a descriptor not yet in the reactor has no socket to do it.
  Conn& operator=(Conn&& other) noexcept;
  ~Conn();

  // Absolute times. An operation attempted at or after its deadline fails at once with
  // kTimeout; one under way fails when the deadline passes.
  void setReadDeadline(Clock::time_point at);
  void setWriteDeadline(Clock::time_point at);
  void setDeadline(Clock::time_point at);
  Clock::time_point writeDeadline() const { return state_->writeDeadline; }

  // Bytes read, or 0 at the end of the stream.
  asio::awaitable<base::Result<size_t>> readSome(asio::mutable_buffer buf);
  // One read that never waits: bytes read (0 at the end of the stream), or none when
  // nothing has come yet.
  base::Result<std::optional<size_t>> tryRead(asio::mutable_buffer buf);
  // Writes both buffers whole, in order, as one gathered write where it can.
  asio::awaitable<base::Status> writeAll(asio::const_buffer a, asio::const_buffer b = {});
  // Wait until the socket is readable or writable, under the read or write deadline.
  asio::awaitable<base::Status> waitReadable() { return wait(Direction::Read); }
  asio::awaitable<base::Status> waitWritable() { return wait(Direction::Write); }
  // Connects the (open, unconnected) socket, under the write deadline.
  asio::awaitable<base::Status> connect(const asio::generic::stream_protocol::endpoint& ep);

  // Runs `call` (a non-blocking system call: a count, or -1 and errno) again once the
  // socket is ready after each EAGAIN, each try under dir's deadline; failures carry errno.
  template <class Call>
  asio::awaitable<base::Result<size_t>> whenReady(Direction dir, Call call);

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
  // Waits, reading nothing, until the peer has closed its sending side (or gone), has
  // sent nothing new for a quarter of a second, or `until` has come: closing with unread
  // bytes sends a reset, which can destroy an answer the peer has not yet read.
  asio::awaitable<void> waitPeerClosed(Clock::time_point until);
  void close();

  bool isOpen() const { return state_ && state_->fd >= 0; }
  int fd() const { return state_->fd; }
  const std::string& remote() const { return remote_; }
  const std::optional<access::IP>& peerIP() const { return peer_; }

 private:
  struct State final : Deadlined {
    State(Socket s, int fd, const asio::generic::stream_protocol& protocol);
    State(asio::io_context& ctx, int fd, const asio::generic::stream_protocol& protocol);
    ~State();
    void deadlinePassed() override;
    // Not open until the descriptor joins the reactor; fd is the descriptor throughout.
    Socket socket;
    int fd;
    asio::generic::stream_protocol protocol;
    DeadlineQueue& queue;
  };
  // The socket, registered with the reactor first if it is not yet.
  base::Result<Socket*> reactorSocket();
  asio::awaitable<base::Status> wait(Direction dir);

  // The state stays where it is when the Conn moves: the queue points at it.
  std::unique_ptr<State> state_;
  std::string remote_;
  std::optional<access::IP> peer_;
};

template <class Call>
asio::awaitable<base::Result<size_t>> Conn::whenReady(Direction dir, Call call) {
  for (;;) {
    auto ok = dir == Direction::Read ? checkRead() : checkWrite();
    if (!ok) co_return tl::unexpected(ok.error());
    ssize_t n = call();
    if (n >= 0) co_return size_t(n);
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return base::fail(std::strerror(err), err);
    auto ready = co_await wait(dir);
    if (!ready) co_return tl::unexpected(ready.error());
  }
}

}  // namespace qg::net
