#include "net/sockets/addr.h"

#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

namespace qg::net {

base::Result<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view hp) {
  const std::string text(hp);
  auto fault = [&](const char* why) { return base::fail("address " + text + ": " + why); };
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fault("missing port in address");
  std::string_view host, port = hp.substr(colon + 1);
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return fault("missing ']' in address");
    if (close + 1 == hp.size()) return fault("missing port in address");
    if (close + 1 != colon) return fault("unexpected ']' in address");
    host = hp.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos)
      return fault("unexpected '[' in address");
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fault("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos)
      return fault("unexpected '[' in address");
  }
  return std::pair{host, port};
}

std::string ipv6Text(const unsigned char* b) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned(b[2 * i]) << 8) | b[2 * i + 1];
  // The longest run of two or more zero groups becomes "::"; the first wins a tie.
  int bestAt = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      bestAt = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  char part[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out.append(part, std::to_chars(part, part + sizeof part, groups[i], 16).ptr);
  }
  return out;
}

namespace {

// Formatted by hand, as this runs for every connection: inet_ntop and to_string go
// through the printf machinery and build the text in pieces.
char* putDecimal(char* p, unsigned v) {
  char digits[5];
  int n = 0;
  do {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 5);
  while (n > 0) *p++ = digits[--n];
  return p;
}

std::string dottedWithPort(const unsigned char* b, uint16_t port) {
  char buf[sizeof "255.255.255.255:65535"];
  char* p = buf;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    p = putDecimal(p, b[i]);
  }
  *p++ = ':';
  p = putDecimal(p, port);
  return std::string(buf, p);
}

}  // namespace

std::string addressText(const sockaddr* sa, socklen_t len) {
  if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return dottedWithPort(reinterpret_cast<const unsigned char*>(&in->sin_addr),
                          ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
      return dottedWithPort(in6->sin6_addr.s6_addr + 12, ntohs(in6->sin6_port));
    const std::string port = std::to_string(ntohs(in6->sin6_port));
    std::string text = "[" + ipv6Text(in6->sin6_addr.s6_addr);
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE];
      text += '%';
      text += if_indextoname(in6->sin6_scope_id, name) ? std::string(name)
                                                       : std::to_string(in6->sin6_scope_id);
    }
    return text + "]:" + port;
  }
  if (sa->sa_family == AF_UNIX) return "unix";
  return "unknown";
}

std::string addressText(const base::IP& ip, uint16_t port) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  std::memcpy(in6.sin6_addr.s6_addr, ip.data(), ip.size());
  return addressText(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
}

std::optional<base::IP> peerIP(const sockaddr* sa, socklen_t len) {
  base::IP ip{};
  if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &in->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (in6->sin6_scope_id != 0 && !IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return std::nullopt;
    std::memcpy(ip.data(), in6->sin6_addr.s6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

base::Result<uint16_t> parsePort(std::string_view port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (!port.empty() && ec == std::errc() && end == port.data() + port.size()) {
    if (value > 65535) return base::fail("invalid port " + std::string(port));
    return uint16_t(value);
  }
  if (port.empty()) return uint16_t(0);
  servent entry, *found = nullptr;
  char buf[1024];
  const std::string name(port);
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || !found)
    return base::fail("unknown port " + name);
  return uint16_t(ntohs(uint16_t(found->s_port)));
}

}  // namespace qg::net
