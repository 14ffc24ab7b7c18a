// Address text: host:port splitting and the text form of a peer's address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/socket.h>

#include "base/error.h"
#include "base/ip.h"

namespace qg::net {

// "host:port" or "[host]:port" (the brackets required around a host with colons).
[[nodiscard]] base::Result<std::pair<std::string_view, std::string_view>> splitHostPort(
    std::string_view hostport);

// A decimal port or a service name (looked up in the services database).
[[nodiscard]] base::Result<uint16_t> parsePort(std::string_view port);

// An IPv4 peer as a.b.c.d:port, also when it arrived IPv4-mapped on an IPv6 socket;
// an IPv6 peer as [addr%zone]:port, compressed and lower-case, the zone (interface
// name, or index) only where the address has one.
std::string addressText(const sockaddr* sa, socklen_t len);

// The same text for an address as peerIP gives it (no zone) and its port.
std::string addressText(const base::IP& ip, uint16_t port);

// A peer's address as the source rules see it: IPv4 as ::ffff:a.b.c.d, however it
// arrived; none for a peer that is no IP, or an IPv6 one with a zone (its text, with the
// zone, is no address either).
std::optional<base::IP> peerIP(const sockaddr* sa, socklen_t len);

// Sixteen bytes in the compressed lower-case text form (no IPv4 tail).
std::string ipv6Text(const unsigned char* bytes);

}  // namespace qg::net
