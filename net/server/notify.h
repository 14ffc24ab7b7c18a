// Readiness, told to the service manager.
#pragma once

namespace qg::net {

// When NOTIFY_SOCKET names a datagram socket (a path, or "@name" in the abstract
// namespace), sends it "READY=1" once, then removes the variable. A manager that cannot
// be told only delays its own view of the start, so failures are ignored.
void notifyReady();

}  // namespace qg::net
