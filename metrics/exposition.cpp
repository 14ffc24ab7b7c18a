#include "metrics/exposition.h"

#include <charconv>

namespace qg::metrics {
namespace {

// One family after another, each with its help and type lines first.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // name{label="value"} n, or name n without a label.
  void sample(std::string_view name, uint64_t n, std::string_view label = {},
              std::string_view value = {}) {
    head(name, label, value);
    number(n);
    out_ += '\n';
  }
  void signedSample(std::string_view name, int64_t n) {
    head(name, {}, {});
    // A sum of the workers' levels is never below 0; a torn read might make it seem so.
    number(uint64_t(n < 0 ? 0 : n));
    out_ += '\n';
  }
  void seconds(std::string_view name, uint64_t ns) {
    head(name, {}, {});
    out_ += secondsText(ns);
    out_ += '\n';
  }
  void histogram(std::string_view name, const HistogramTotals& h) {
    const std::string bucket = std::string(name) + "_bucket";
    uint64_t running = 0;
    for (size_t i = 0; i < h.inBucket.size(); ++i) {
      running += h.inBucket[i];
      sample(bucket, running, "le", i < h.boundsNs.size() ? secondsText(h.boundsNs[i]) : "+Inf");
    }
    seconds(std::string(name) + "_sum", h.sumNs);
    sample(std::string(name) + "_count", running);
  }

 private:
  void head(std::string_view name, std::string_view label, std::string_view value) {
    out_ += name;
    if (!label.empty()) {
      out_ += '{';
      out_ += label;
      out_ += "=\"";
      for (char c : value) {
        if (c == '\\' || c == '"' || c == '\n') out_ += '\\';
        out_ += c == '\n' ? 'n' : c;
      }
      out_ += "\"}";
    }
    out_ += ' ';
  }
  void number(uint64_t n) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, end);
  }
  std::string& out_;
};

}  // namespace

void HistogramTotals::add(const Histogram& h) {
  for (size_t i = 0; i < inBucket.size(); ++i) inBucket[i] += h.inBucket(i);
  sumNs += h.sumNs();
}

void Snapshot::add(const Counters& c) {
  accepted += c.accepted.value();
  for (size_t i = 0; i < kOutcomes; ++i) requests[i] += c.requests[i].value();
  forwardedBytes += c.forwardedBytes.value();
  relayedBytes += c.relayedBytes.value();
  lingering += c.lingering.value();
  requestSeconds.add(c.requestSeconds);
  dialSeconds.add(c.dialSeconds);
  for (size_t i = 0; i < kPauseCauses; ++i) acceptPauses[i] += c.acceptPauses[i].value();
}

std::string secondsText(uint64_t ns) {
  std::string out = std::to_string(ns / 1'000'000'000);
  uint64_t frac = ns % 1'000'000'000;
  if (frac == 0) return out;
  std::string digits = std::to_string(frac);
  digits.insert(0, 9 - digits.size(), '0');
  digits.erase(digits.find_last_not_of('0') + 1);
  return out + "." + digits;
}

std::string render(const Snapshot& s) {
  std::string out;
  out.reserve(8192);
  Writer w(out);

  w.family("quillgate_build_info", "gauge",
           "The running build: always 1, its version in the label.");
  w.sample("quillgate_build_info", 1, "version", s.version);
  w.family("quillgate_workers", "gauge", "Worker threads, each accepting and serving connections.");
  w.sample("quillgate_workers", s.workers);
  w.family("quillgate_accepting", "gauge",
           "1 while every worker accepts connections (/health answers 200), else 0.");
  w.sample("quillgate_accepting", s.accepting ? 1 : 0);

  w.family("quillgate_connections_accepted_total", "counter",
           "Connections accepted on the proxy's listener.");
  w.sample("quillgate_connections_accepted_total", s.accepted);
  w.family("quillgate_connections_open", "gauge", "Connections accepted and not yet closed.");
  w.signedSample("quillgate_connections_open", s.open);
  w.family("quillgate_connections_lingering", "gauge",
           "Connections answered and waiting for the client to close.");
  w.signedSample("quillgate_connections_lingering", s.lingering);
  w.family("quillgate_lookups_in_flight", "gauge",
           "Host-name lookups of the upstream's address queued or running.");
  w.signedSample("quillgate_lookups_in_flight", s.lookups);

  w.family("quillgate_requests_total", "counter",
           "Connections by how they ended, each counted once when its outcome is decided.");
  for (size_t i = 0; i < kOutcomes; ++i)
    w.sample("quillgate_requests_total", s.requests[i], "outcome", label(Outcome(i)));
  w.family("quillgate_forwarded_bytes_total", "counter",
           "Bytes of admitted requests written to the upstream: header blocks and bodies.");
  w.sample("quillgate_forwarded_bytes_total", s.forwardedBytes);
  w.family("quillgate_relayed_bytes_total", "counter",
           "Bytes of the upstream's answers written to clients.");
  w.sample("quillgate_relayed_bytes_total", s.relayedBytes);

  w.family("quillgate_request_duration_seconds", "histogram",
           "Time from a forwarded request's admission to its answer's last byte.");
  w.histogram("quillgate_request_duration_seconds", s.requestSeconds);
  w.family("quillgate_upstream_dial_duration_seconds", "histogram",
           "Time to look up and connect to the upstream and hand it the request, for each dial "
           "that connected.");
  w.histogram("quillgate_upstream_dial_duration_seconds", s.dialSeconds);

  w.family("quillgate_accept_pauses_total", "counter",
           "Times accepting paused on a failure that every worker would repeat.");
  for (size_t i = 0; i < kPauseCauses; ++i)
    w.sample("quillgate_accept_pauses_total", s.acceptPauses[i], "cause", label(PauseCause(i)));

  w.family("process_cpu_seconds_total", "counter",
           "Total user and system CPU time spent in seconds.");
  w.seconds("process_cpu_seconds_total", s.process.cpuNs);
  w.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  w.sample("process_resident_memory_bytes", s.process.residentBytes);
  w.family("process_open_fds", "gauge", "Number of open file descriptors.");
  w.sample("process_open_fds", s.process.openFds);
  w.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
  w.sample("process_max_fds", s.process.maxFds);
  w.family("process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.");
  w.seconds("process_start_time_seconds", s.process.startTimeNs);
  return out;
}

}  // namespace qg::metrics
