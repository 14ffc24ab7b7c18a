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

// The figures now, with the start time given. Opens one descriptor at a time, for a
// moment.
Process readProcess(uint64_t startTimeNs);

}  // namespace qg::metrics
