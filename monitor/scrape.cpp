#include "monitor/scrape.h"

#include <memory>

#include "metrics/exposition.h"
#include "metrics/process.h"
#include "net/resolver/resolve.h"

namespace qg::monitor {

Pages pagesFor(const net::Workers& workers) {
  const uint64_t started = metrics::processStartTime();
  auto process = std::make_shared<metrics::ProcessReader>();
  Pages pages;
  pages.metrics = [&workers, started, process] {
    metrics::Snapshot s;
    s.version = QG_VERSION;
    s.workers = workers.size();
    for (size_t i = 0; i < workers.size(); ++i) {
      const net::Loop& loop = workers.loop(i);
      s.add(loop.counters());
      s.open += int64_t(loop.spawnedCount());
    }
    s.lookups = int64_t(net::Resolver::system().inFlight());
    s.accepting = workers.readiness() == net::Workers::Readiness::Serving;
    s.process = process->read(started);
    return metrics::render(s);
  };
  pages.notServing = [&workers]() -> std::string_view {
    switch (workers.readiness()) {
      case net::Workers::Readiness::Serving:
        return {};
      case net::Workers::Readiness::Starting:
        return "starting";
      case net::Workers::Readiness::Paused:
        return "paused";
      case net::Workers::Readiness::Draining:
        return "draining";
    }
    return "unknown";
  };
  return pages;
}

}  // namespace qg::monitor
