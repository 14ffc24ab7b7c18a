#include "metrics/process.h"

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qg::metrics {
namespace {

// A small file of /proc, whole; empty when it cannot be read.
std::string readSmall(const char* path) {
  std::string out;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

// The field'th space-separated number of `s` (0 for the first), or 0.
uint64_t field(std::string_view s, int field) {
  for (int i = 0; i < field; ++i) {
    size_t sp = s.find(' ');
    if (sp == std::string_view::npos) return 0;
    s.remove_prefix(sp + 1);
  }
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

uint64_t processStartTime() {
  // The start, in clock ticks since boot, is the 22nd field of stat; the fields after
  // the command's name, which may hold spaces, are counted from its closing parenthesis.
  const std::string stat = readSmall("/proc/self/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return 0;
  const uint64_t ticks = field(std::string_view(stat).substr(close + 2), 22 - 3);
  const std::string all = readSmall("/proc/stat");
  const size_t at = all.find("\nbtime ");
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (at == std::string::npos || hz <= 0) return 0;
  const uint64_t boot = field(std::string_view(all).substr(at + 7), 0);
  return boot * 1'000'000'000 + ticks * (1'000'000'000 / uint64_t(hz));
}

ProcessReader::ProcessReader()
    : fds_(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      statm_(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC)) {}

ProcessReader::~ProcessReader() {
  if (fds_ >= 0) ::close(fds_);
  if (statm_ >= 0) ::close(statm_);
}

Process ProcessReader::read(uint64_t startTimeNs) {
  Process p;
  p.startTimeNs = startTimeNs;
  rusage use{};
  if (::getrusage(RUSAGE_SELF, &use) == 0) {
    auto ns = [](const timeval& t) {
      return uint64_t(t.tv_sec) * 1'000'000'000 + uint64_t(t.tv_usec) * 1000;
    };
    p.cpuNs = ns(use.ru_utime) + ns(use.ru_stime);
  }
  char buf[4096];
  if (statm_ >= 0) {
    ssize_t n = ::pread(statm_, buf, sizeof buf, 0);
    if (n > 0) p.residentBytes = field({buf, size_t(n)}, 1) * uint64_t(::sysconf(_SC_PAGESIZE));
  }
  // Listed anew from the start each time; our own two descriptors are not counted.
  if (fds_ >= 0 && ::lseek(fds_, 0, SEEK_SET) == 0) {
    uint64_t n = 0;
    for (;;) {
      long got = ::syscall(SYS_getdents64, fds_, buf, sizeof buf);
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        const auto* e = reinterpret_cast<const dirent64*>(buf + at);
        if (e->d_name[0] != '.') ++n;
        at += e->d_reclen;
      }
    }
    p.openFds = n;
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0)
    p.maxFds = lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : uint64_t(lim.rlim_cur);
  return p;
}

}  // namespace qg::metrics
