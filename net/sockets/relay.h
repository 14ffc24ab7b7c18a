// Copying the upstream's answer to the client.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "net/runtime/task.h"
#include "net/sockets/conn.h"

namespace qg::net {

// Copies bytes from `from` to `to` until `from` ends its stream, under from's read
// deadline and to's write deadline; memory does not grow with the answer. `report` (if
// given) gets the bytes written to `to` and, on failure, which side failed: the caller
// ends the two differently. `from` has just been sent what it answers: its first bytes
// are waited for before the first read.
enum class RelaySide { From, To };
struct Relayed {
  uint64_t bytes = 0;
  RelaySide failedOn = RelaySide::From;
};
Task<base::Status> relay(Conn& from, Conn& to, Relayed* report = nullptr);

// The service always uses Auto; the others let benchmarks set the two paths side by side.
enum class RelayMode { Auto, CopyOnly, SpliceOnly };
void setRelayMode(RelayMode mode);

}  // namespace qg::net
