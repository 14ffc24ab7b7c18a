// What the metrics listener shows of the service: the workers' counters summed, the
// resolver's lookups, the process's figures, and whether the workers serve.
#pragma once

#include "monitor/server.h"
#include "net/server/workers.h"

namespace qg::monitor {

// `workers` outlives the pages.
Pages pagesFor(const net::Workers& workers);

}  // namespace qg::monitor
