// What each worker counts of its connections: written by the worker's thread alone, read
// by the metrics thread, which sums the workers' at each scrape.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qg::metrics {

// A count that one thread changes and any thread reads. A plain load and store, not a
// read-modify-write: no locked instruction on the request path, and nothing to contend
// for, as no other thread writes it.
class Counter {
 public:
  void add(uint64_t n = 1) noexcept {
    v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  uint64_t value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// A level that one thread raises and lowers and any thread reads.
class Gauge {
 public:
  void add(int64_t n) noexcept {
    v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  int64_t value() const noexcept { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

inline constexpr size_t kMaxBuckets = 16;

// Spans of time in fixed buckets, each bound inclusive (a span equal to a bound falls in
// that bucket), and one more bucket past the last bound.
class Histogram {
 public:
  // `boundsNs` ascending, at most kMaxBuckets, and outliving the histogram.
  explicit Histogram(std::span<const int64_t> boundsNs) noexcept : bounds_(boundsNs) {}

  void observe(int64_t ns) noexcept {
    if (ns < 0) ns = 0;  // a clock read twice never runs back, but a span may be made of two
    size_t i = 0;
    while (i < bounds_.size() && ns > bounds_[i]) ++i;
    counts_[i].add();
    sumNs_.add(uint64_t(ns));
  }
  std::span<const int64_t> bounds() const noexcept { return bounds_; }
  // Observations in bucket i alone (not cumulative); i == bounds().size() is past the last.
  uint64_t inBucket(size_t i) const noexcept { return counts_[i].value(); }
  uint64_t sumNs() const noexcept { return sumNs_.value(); }

 private:
  std::span<const int64_t> bounds_;
  std::array<Counter, kMaxBuckets + 1> counts_;
  Counter sumNs_;
};

// From admission to the answer's last byte: a loopback request takes well under a
// millisecond, an upload or a slow application seconds.
inline constexpr int64_t kRequestBoundsNs[] = {
    250'000,       500'000,       1'000'000,      2'500'000,     5'000'000,   10'000'000,
    25'000'000,    50'000'000,    100'000'000,    250'000'000,   500'000'000, 1'000'000'000,
    2'500'000'000, 5'000'000'000, 10'000'000'000, 30'000'000'000};
// Lookup and connect: tens of microseconds on loopback or a Unix socket, up to
// DIAL_TIMEOUT (5 s unless set) for an application that does not answer.
inline constexpr int64_t kDialBoundsNs[] = {25'000,      50'000,      100'000,       250'000,
                                            500'000,     1'000'000,   2'500'000,     5'000'000,
                                            10'000'000,  25'000'000,  50'000'000,    100'000'000,
                                            250'000'000, 500'000'000, 1'000'000'000, 5'000'000'000};

// How a connection accepted on the proxy's listener ended; each is counted once, when
// it is decided. The labels are the exposition's and the docs'.
enum class Outcome : uint8_t {
  Forwarded,             // admitted, and the answer relayed to its end
  SourceRefused,         // 403 source ip not allowed
  InvalidToken,          // 403 invalid token
  InvalidNetstring,      // 400 invalid scgi netstring, but for a time-out
  InvalidHeaders,        // 400 invalid scgi headers
  InvalidContentLength,  // 400 invalid content length: not a length
  BodyTooLarge,          // 400 invalid content length: over MAX_CONTENT_BYTES
  ShortBody,             // 400 could not read body, but for a time-out
  ReadTimeout,           // READ_TIMEOUT passed while the request was read
  BuildFailed,           // 500 could not build upstream request
  DialFailed,            // 502 upstream connect failed, but for a time-out
  DialTimeout,           // 502 upstream connect failed: DIAL_TIMEOUT passed
  UpstreamWriteFailed,   // 502 upstream write failed
  // copy error: the relay of the answer failed, on the upstream's side (a reset, or its
  // WRITE_TIMEOUT from the connect passed) or the client's (gone, or not taking the
  // answer within WRITE_TIMEOUT).
  CopyUpstreamError,
  CopyUpstreamTimeout,
  CopyClientError,
  CopyClientTimeout,
  ConnectionError,  // connection error: a fault no step could answer
};
inline constexpr size_t kOutcomes = size_t(Outcome::ConnectionError) + 1;
std::string_view label(Outcome o);

// Why accepting paused: the same failure would come at once in every worker.
enum class PauseCause : uint8_t {
  Descriptors,  // EMFILE, ENFILE
  Memory,       // ENOMEM, ENOBUFS
  Listener,     // the listening socket itself failed
  Watch,        // the listener could not join a worker's epoll set
};
inline constexpr size_t kPauseCauses = size_t(PauseCause::Watch) + 1;
std::string_view label(PauseCause c);
// The cause of an accept that failed with `error`, one that pauses accepting.
PauseCause pauseCauseOf(int error);

// One worker's counts, in its loop.
struct Counters {
  Counter accepted;
  std::array<Counter, kOutcomes> requests;
  Counter forwardedBytes;  // written to the upstream: header blocks and bodies
  Counter relayedBytes;    // of the upstreams' answers, written to clients
  Gauge lingering;         // answered, waiting for the client's close
  Histogram requestSeconds{kRequestBoundsNs};
  Histogram dialSeconds{kDialBoundsNs};
  std::array<Counter, kPauseCauses> acceptPauses;

  void count(Outcome o) noexcept { requests[size_t(o)].add(); }
  void paused(PauseCause c) noexcept { acceptPauses[size_t(c)].add(); }
};

}  // namespace qg::metrics
