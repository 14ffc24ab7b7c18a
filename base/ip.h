// IP address text, strictly: dotted IPv4 and the RFC 4291 IPv6 forms, nothing else.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qg::base {

// The 16-byte form; IPv4 a.b.c.d is held as ::ffff:a.b.c.d.
using IP = std::array<uint8_t, 16>;

struct ParsedIP {
  IP addr;
  bool writtenAsV4;  // dotted IPv4 text, as opposed to any IPv6 text
};

// No brackets, white space, zones, ports, host names or short IPv4 forms.
std::optional<ParsedIP> parseIPText(std::string_view s);

inline std::optional<IP> parseIP(std::string_view s) {
  auto p = parseIPText(s);
  if (!p) return std::nullopt;
  return p->addr;
}

// True if the address is in IPv4-mapped form.
bool isV4(const IP& ip);

}  // namespace qg::base
