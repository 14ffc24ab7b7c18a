// Copying the upstream's answer to the client.
#pragma once

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "net/conn.h"

namespace qg::net {

// Copies bytes from `from` to `to` until `from` ends its stream, under from's read
// deadline and to's write deadline. Memory does not grow with the answer: a short
// answer goes through one small buffer; a long one moves between the sockets through
// a pipe with splice(2), without passing through user space. On failure, `failedOn` (if
// given) tells which side failed: the caller ends the two differently.
enum class RelaySide { From, To };
asio::awaitable<base::Status> relay(Conn& from, Conn& to, RelaySide* failedOn = nullptr);

// Drained splice pipes a worker keeps for the next long answer, at most.
inline constexpr size_t kPooledPipes = 8;

// Which path relay takes; the service always uses Auto, the others exist so that
// benchmarks can measure the two paths against each other.
enum class RelayMode { Auto, CopyOnly, SpliceOnly };
void setRelayMode(RelayMode mode);

}  // namespace qg::net
