#include "net/sockets/relay.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace qg::net {
namespace {

constexpr size_t kCopyBuffer = 16 * 1024;
// A long answer moves a megabyte per splice where the pipe can hold it (the system's
// default ceiling for a pipe): a sixteenth of the calls and wake-ups of the default
// 64 KiB pipe.
constexpr size_t kSpliceChunk = 1 << 20;

RelayMode gMode = RelayMode::Auto;

// A pipe for one long answer, closed when the answer has gone through.
struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    ::fcntl(fds[1], F_SETPIPE_SZ, int(kSpliceChunk));  // refused: the pipe keeps its size
    r = fds[0];
    w = fds[1];
    return true;
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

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

Task<base::Status> spliceRest(Conn& from, Conn& to, const Pipe& pipe, Relayed& report) {
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  for (;;) {
    report.failedOn = RelaySide::From;
    auto n = co_await from.whenReady(Direction::Read, [&] {
      return ::splice(from.fd(), nullptr, pipe.w, nullptr, kSpliceChunk, kFlags);
    });
    if (!n) co_return tl::unexpected(n.error());
    if (*n == 0) co_return base::Status{};
    report.failedOn = RelaySide::To;
    for (size_t inPipe = *n; inPipe > 0;) {
      auto m = co_await to.whenReady(Direction::Write, [&] {
        return ::splice(pipe.r, nullptr, to.fd(), nullptr, inPipe, kFlags);
      });
      if (!m || *m == 0) {
        base::Error e = m ? base::Error{std::strerror(EPIPE), EPIPE} : m.error();
        if (e.code == EPIPE) swallowBrokenPipe();
        co_return tl::unexpected(e);
      }
      inPipe -= *m;
      report.bytes += *m;
    }
  }
}

}  // namespace

void setRelayMode(RelayMode mode) {
  gMode = mode;
}

Task<base::Status> relay(Conn& from, Conn& to, Relayed* report) {
  Relayed ignored;
  Relayed& out = report ? *report : ignored;
  // What `from` sends answers what it was just sent, and has rarely come yet: it is
  // waited for, sparing a read that would find nothing.
  out.failedOn = RelaySide::From;
  if (auto ready = co_await from.waitReadable(); !ready) co_return ready;

  // Short answers, the common case, fit one read and never touch a pipe; once a read
  // fills the buffer the answer is long, and the rest is spliced. Copied here, not in a
  // coroutine of its own, so that a short answer makes no frame beyond this one.
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  bool copying = gMode != RelayMode::SpliceOnly;
  bool stopWhenLong = gMode == RelayMode::Auto;
  Pipe pipe;
  for (;;) {
    while (copying) {
      out.failedOn = RelaySide::From;
      // Reported before the read, the end leaves nothing behind a short one: no read to
      // find it.
      const bool ended = from.endReported();
      size_t got = 0;
      if (auto n = co_await from.readSome({buf.get(), kCopyBuffer}); n)
        got = *n;
      else
        co_return tl::unexpected(std::move(n.error()));
      if (got == 0) co_return base::Status{};
      out.failedOn = RelaySide::To;
      if (auto wrote = co_await to.writeAll({buf.get(), got}); !wrote) co_return wrote;
      out.bytes += got;
      if (ended && got < kCopyBuffer) co_return base::Status{};
      if (stopWhenLong && got == kCopyBuffer) break;
    }
    if (pipe.open()) break;
    // No pipe to be had (descriptors exhausted, say): keep copying.
    copying = true;
    stopWhenLong = false;
  }
  buf.reset();
  co_return co_await spliceRest(from, to, pipe, out);
}

}  // namespace qg::net
