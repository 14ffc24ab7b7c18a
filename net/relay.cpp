// The relay.
#include "net/relay.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "net/buffers.h"

namespace qg::net {
namespace {

constexpr size_t kCopyBuffer = 16 * 1024;
constexpr size_t kSpliceChunk = 64 * 1024;

RelayMode gMode = RelayMode::Auto;

// A pipe for splice; kept per worker thread once drained, so a long answer costs no
// pipe creation. One left holding bytes (a relay cut short) is closed instead. At most
// kPooledPipes wait per worker, so the cache costs a bounded number of descriptors.
struct Pipe {
  int r = -1, w = -1;
};

class PipePool {
 public:
  ~PipePool() {
    for (Pipe p : free_) {
      ::close(p.r);
      ::close(p.w);
    }
  }
  bool take(Pipe& p) {
    if (!free_.empty()) {
      p = free_.back();
      free_.pop_back();
      return true;
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    p = {fds[0], fds[1]};
    return true;
  }
  void give(Pipe p, bool clean) {
    if (clean && free_.size() < kPooledPipes) {
      free_.push_back(p);
    } else {
      ::close(p.r);
      ::close(p.w);
    }
  }

 private:
  std::vector<Pipe> free_;
};

thread_local PipePool tPipes;

// splice(2) into a socket whose peer has gone raises the broken-pipe signal, which
// worker threads hold blocked; take it back so it never reaches the process.
void swallowBrokenPipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  timespec zero{0, 0};
  while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
  }
}

base::Error sysError(int err) {
  return base::Error{std::strerror(err)};
}

asio::awaitable<base::Status> spliceRest(Conn& from, Conn& to, Pipe pipe, bool& clean,
                                         RelaySide& side) {
  for (;;) {
    side = RelaySide::From;
    if (auto ok = from.checkRead(); !ok) co_return ok;
    ssize_t n = ::splice(from.fd(), nullptr, pipe.w, nullptr, kSpliceChunk,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return base::Status{};
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN) co_return tl::unexpected(sysError(err));
      auto ready = co_await from.waitReadable();
      if (!ready) co_return ready;
      continue;
    }
    clean = false;
    side = RelaySide::To;
    size_t inPipe = size_t(n);
    while (inPipe > 0) {
      if (auto ok = to.checkWrite(); !ok) co_return ok;
      ssize_t m =
          ::splice(pipe.r, nullptr, to.fd(), nullptr, inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        inPipe -= size_t(m);
        continue;
      }
      int err = m < 0 ? errno : EPIPE;
      if (err == EINTR) continue;
      if (err == EAGAIN) {
        auto ready = co_await to.waitWritable();
        if (!ready) co_return ready;
        continue;
      }
      if (err == EPIPE) swallowBrokenPipe();
      co_return tl::unexpected(sysError(err));
    }
    clean = true;
  }
}

enum class Copy { Ended, Long };

// Copies through buf until the end of the stream, or, with stopWhenLong, until a read
// fills the whole buffer.
asio::awaitable<base::Result<Copy>> copyThrough(Conn& from, Conn& to, char* buf, bool stopWhenLong,
                                                RelaySide& side) {
  for (;;) {
    side = RelaySide::From;
    auto n = co_await from.readSome(asio::buffer(buf, kCopyBuffer));
    if (!n) co_return tl::unexpected(n.error());
    if (*n == 0) co_return Copy::Ended;
    side = RelaySide::To;
    auto wrote = co_await to.writeAll(asio::buffer(buf, *n));
    if (!wrote) co_return tl::unexpected(wrote.error());
    if (stopWhenLong && *n == kCopyBuffer) co_return Copy::Long;
  }
}

}  // namespace

void setRelayMode(RelayMode mode) {
  gMode = mode;
}

asio::awaitable<base::Status> relay(Conn& from, Conn& to, RelaySide* failedOn) {
  RelaySide ignored;
  RelaySide& side = failedOn ? *failedOn : ignored;
  // Short answers, the common case, fit one read: copy them through a buffer and never
  // touch a pipe. Once a read fills the buffer, the answer is long: splice the rest.
  auto buf = PooledBuffer<kCopyBuffer>::take();
  if (gMode != RelayMode::SpliceOnly) {
    auto copied = co_await copyThrough(from, to, buf.get(), gMode == RelayMode::Auto, side);
    if (!copied || *copied == Copy::Ended) co_return copied.map([](Copy) {});
  }

  Pipe pipe;
  if (!tPipes.take(pipe)) {
    // No pipe to be had (descriptors exhausted, say): keep copying.
    auto copied = co_await copyThrough(from, to, buf.get(), false, side);
    co_return copied.map([](Copy) {});
  }
  buf.reset();
  bool clean = true;
  auto result = co_await spliceRest(from, to, pipe, clean, side);
  tPipes.give(pipe, clean);
  co_return result;
}

}  // namespace qg::net
