// The connection handler: one client connection from its first byte to its close.
#pragma once

#include <cstddef>

#include "access/rules.h"
#include "config/config.h"
#include "net/sockets/conn.h"

namespace qg::proxy {

// Serves one request: source check, read, token check, re-frame, forward, relay.
// `rules` and `cfg` outlive every connection. Both connections are closed on every way
// out, the upstream first.
net::Task<void> handleConn(net::Conn client, const access::AllowRules& rules,
                           const config::Config& cfg);
// The task starts when awaited or spawned, after the call has returned: a temporary
// would be gone by then.
net::Task<void> handleConn(net::Conn, access::AllowRules&&, const config::Config&) = delete;
net::Task<void> handleConn(net::Conn, const access::AllowRules&, config::Config&&) = delete;

// How many refused sources may wait for their peer's FIN at once; those beyond are
// closed right after their 403. Unlimited until set.
void setRefusedLingerSlots(size_t slots);
// How many refused sources wait for their peer's FIN now, or are about to.
size_t refusedLingering();

}  // namespace qg::proxy
