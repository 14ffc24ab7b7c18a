// A stream socket with absolute deadlines, for use inside one connection's coroutine.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/basic_stream_socket.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/error.h"

namespace qg::net {

using Clock = std::chrono::steady_clock;
// Sockets and timers bound to the worker's own io_context executor rather than the
// type-erased one: smaller per connection, and no indirection on every operation.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<asio::generic::stream_protocol, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;

// The io_context behind a coroutine's executor.
inline asio::io_context& contextOf(const asio::any_io_executor& ex) {
  return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
}

inline constexpr auto useResult = asio::experimental::as_tuple(asio::use_awaitable);

// The message of every operation that fails because its deadline passed.
inline constexpr const char* kTimeout = "i/o timeout";

// now + ns on the monotonic clock, saturating; zero or negative spans give a time
// that has already passed.
Clock::time_point after(int64_t ns);

// Deadlines are absolute times. An operation attempted at or after its deadline fails
// at once with kTimeout; one under way fails when the deadline passes. The connections
// of one io_context share one timer, aimed at the earliest deadline among them, which
// cancels what is pending on a connection whose deadline has passed; no timer is armed
// per operation or per connection.
class DeadlineQueue;

// Lets the context's deadline timer stay aimed when no deadline is left, instead of
// cancelling it: aiming it again costs a system call, and for a worker, whose context
// runs for the life of the process, that would be once per connection. Without this, a
// context whose connections are all gone has no work left, and its run() returns.
void keepDeadlineTimerArmed(asio::io_context& ctx);

class Conn {
 public:
  Conn() = default;
  // The socket must be open; `remote` is the peer's address as text, for logs.
  Conn(Socket socket, std::string remote);
  // A descriptor already in non-blocking mode (accept4 made it so), owned from now on.
  // It joins the context's reactor only when an operation first has to wait: reads and
  // writes that complete at once need no reactor, and a connection served without a
  // wait (most, as a web server sends its request whole) never pays for registering
  // the descriptor and removing it again.
  Conn(asio::io_context& ctx, int fd, const asio::generic::stream_protocol& protocol,
       std::string remote);
  Conn(Conn&&) noexcept = default;
  // Closes what this Conn held: a descriptor not yet in the reactor has no socket to do it.
  Conn& operator=(Conn&& other) noexcept;
  ~Conn();

  void setReadDeadline(Clock::time_point at);
  void setWriteDeadline(Clock::time_point at);
  void setDeadline(Clock::time_point at);
  Clock::time_point readDeadline() const { return state_->readDeadline; }
  Clock::time_point writeDeadline() const { return state_->writeDeadline; }

  // Bytes read, or 0 at the end of the stream.
  asio::awaitable<base::Result<size_t>> readSome(asio::mutable_buffer buf);
  // Writes both buffers whole, in order, as one gathered write where it can.
  asio::awaitable<base::Status> writeAll(asio::const_buffer a, asio::const_buffer b = {});
  // Wait until the socket is readable or writable, under the read or write deadline.
  asio::awaitable<base::Status> waitReadable();
  asio::awaitable<base::Status> waitWritable();
  // Connects the (open, unconnected) socket, under the write deadline.
  asio::awaitable<base::Status> connect(const asio::generic::stream_protocol::endpoint& ep);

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
  // sent nothing new for a quarter of a second, or `until` has come. Closing a socket with unread
  // bytes sends a reset, and a reset that reaches the peer before it has read our answer can
  // destroy that answer; once the peer has sent its FIN it has read everything we sent.
  asio::awaitable<void> waitPeerClosed(Clock::time_point until);
  void close();

  bool isOpen() const { return state_ && state_->fd >= 0; }
  int fd() const { return state_->fd; }
  const std::string& remote() const { return remote_; }

 private:
  friend class DeadlineQueue;
  struct State {
    State(Socket s, int fd, const asio::generic::stream_protocol& protocol);
    State(asio::io_context& ctx, int fd, const asio::generic::stream_protocol& protocol);
    ~State();
    // Not open until the descriptor joins the reactor; fd is the descriptor throughout.
    Socket socket;
    int fd;
    asio::generic::stream_protocol protocol;
    DeadlineQueue& queue;
    Clock::time_point readDeadline = Clock::time_point::max();
    Clock::time_point writeDeadline = Clock::time_point::max();
    // The earliest deadline still ahead when one was last set, and where this
    // connection sits in the queue's heap (npos: not in it).
    Clock::time_point due = Clock::time_point::max();
    size_t slot = size_t(-1);
  };
  // The state stays where it is when the Conn moves: the queue points at it.
  void deadlinesChanged();
  // The socket, registered with the reactor first if it is not yet.
  base::Result<Socket*> reactorSocket();
  asio::awaitable<base::Status> wait(asio::socket_base::wait_type type, bool forRead);

  std::unique_ptr<State> state_;
  std::string remote_;
};

}  // namespace qg::net
