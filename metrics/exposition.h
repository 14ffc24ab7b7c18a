// The scrape's text: Prometheus's text exposition format, version 0.0.4.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/counters.h"
#include "metrics/process.h"

namespace qg::metrics {

// A histogram's buckets, summed over the workers.
struct HistogramTotals {
  std::vector<int64_t> boundsNs;
  std::vector<uint64_t> inBucket;  // one more than the bounds: past the last
  uint64_t sumNs = 0;

  explicit HistogramTotals(std::span<const int64_t> bounds)
      : boundsNs(bounds.begin(), bounds.end()), inBucket(bounds.size() + 1) {}
  void add(const Histogram& h);
};

// Everything one scrape shows.
struct Snapshot {
  std::string version;
  uint64_t workers = 0;
  bool accepting = false;  // every worker takes connections: what /health answers 200 to
  uint64_t accepted = 0;
  int64_t open = 0;
  int64_t lingering = 0;
  int64_t lookups = 0;
  std::array<uint64_t, kOutcomes> requests{};
  uint64_t forwardedBytes = 0;
  uint64_t relayedBytes = 0;
  HistogramTotals requestSeconds{kRequestBoundsNs};
  HistogramTotals dialSeconds{kDialBoundsNs};
  std::array<uint64_t, kPauseCauses> acceptPauses{};
  Process process;

  // Adds one worker's counts.
  void add(const Counters& c);
};

// The whole exposition: every series, always, whatever the traffic.
std::string render(const Snapshot& s);

// Nanoseconds as decimal seconds, exact and without trailing zeros: 250000 as 0.00025.
std::string secondsText(uint64_t ns);

}  // namespace qg::metrics
