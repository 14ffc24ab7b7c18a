// Socket settings shared by every TCP connection.
#pragma once

namespace qg::net {

// No Nagle delay; keep-alive probes after 15 s idle, every 15 s, failing after 9.
// Sockets accepted from a listener set this way inherit all of it on Linux.
void setTcpOptions(int fd);

}  // namespace qg::net
