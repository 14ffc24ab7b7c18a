// Copying the upstream's answer to the client.
#pragma once

#include "base/error.h"
#include "net/runtime/task.h"
#include "net/sockets/conn.h"

namespace qg::net {

// Copies bytes from `from` to `to` until `from` ends its stream, under from's read
// deadline and to's write deadline; memory does not grow with the answer. On failure,
// `failedOn` (if given) tells which side failed: the caller ends the two differently.
// `from` has just been sent what it answers: its first bytes are waited for before the
// first read.
enum class RelaySide { From, To };
Task<base::Status> relay(Conn& from, Conn& to, RelaySide* failedOn = nullptr);

// The service always uses Auto; the others let benchmarks set the two paths side by side.
enum class RelayMode { Auto, CopyOnly, SpliceOnly };
void setRelayMode(RelayMode mode);

}  // namespace qg::net
