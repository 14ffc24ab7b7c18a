#include "base/log.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <pthread.h>
#include <unistd.h>

namespace qg::base {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

std::string vformat(const char* fmt, va_list ap) {
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return fmt;
  if (size_t(n) < sizeof small) return std::string(small, size_t(n));
  std::string out(size_t(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

// A worker thread may hold the broken-pipe signal blocked (socket relays rely on it),
// but a log line to a standard error whose reader has gone must still end the process.
[[noreturn]] void dieOfBrokenPipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_DFL);
  raise(SIGPIPE);
  _exit(1);  // unreachable unless the signal could not be delivered
}

}  // namespace

std::string formatLogLine(long epochSeconds, std::string_view msg) {
  time_t t = epochSeconds;
  struct tm tm;
  localtime_r(&t, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + msg.size() + 1);
  line.append(stamp, n);
  line.append(msg);
  if (msg.empty() || msg.back() != '\n') line += '\n';
  return line;
}

void logLine(std::string_view msg) {
  std::string line = formatLogLine(long(std::time(nullptr)), msg);
  std::lock_guard lock(logMutex());
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) dieOfBrokenPipe();
      return;  // nowhere left to report it
    }
    p += n;
    left -= size_t(n);
  }
}

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  logLine(msg);
}

void fatal(std::string_view msg) {
  logLine(msg);
  std::exit(1);
}

void fatalf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  fatal(msg);
}

void logLineOrDrop(const char* head, const std::string& tail) noexcept {
  try {
    logLine(head + tail);
  } catch (...) {
    try {
      logf("%s%s", head, tail.c_str());
    } catch (...) {
    }
  }
}

void logConnectionError(const std::string& remote, const char* what) noexcept {
  try {
    logLine("connection error remote=" + remote + " err=" + what);
  } catch (...) {
    try {
      logf("connection error remote=%s err=%s", remote.c_str(), what);
    } catch (...) {
    }
  }
}

}  // namespace qg::base
