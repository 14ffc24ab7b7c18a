// The process's own figures, as every Prometheus exporter names them.
#pragma once

#include <cstdint>

namespace qg::metrics {

struct Process {
  uint64_t cpuNs = 0;  // user and system
  uint64_t residentBytes = 0;
  uint64_t openFds = 0;
  uint64_t maxFds = 0;       // the soft limit
  uint64_t startTimeNs = 0;  // since the epoch
};

// When the process started, in nanoseconds since the epoch (0 if /proc cannot tell):
// read once, as it never changes.
uint64_t processStartTime();

// The figures now, read through descriptors of /proc held from the start: out of
// descriptors is when the open count matters most, and then none could be opened.
class ProcessReader {
 public:
  ProcessReader();  // what cannot be opened reads as 0
  ~ProcessReader();
  ProcessReader(const ProcessReader&) = delete;
  ProcessReader& operator=(const ProcessReader&) = delete;
  static constexpr int kDescriptors = 2;

  Process read(uint64_t startTimeNs);

 private:
  int fds_ = -1;    // the directory /proc/self/fd
  int statm_ = -1;  // /proc/self/statm
};

}  // namespace qg::metrics
