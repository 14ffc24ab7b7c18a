#include "base/ip.h"

#include <algorithm>

namespace qg::base {
namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal fields 0..255, no leading zeros, into out[0..3].
bool parseV4(std::string_view s, uint8_t* out) {
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    unsigned value = 0;
    while (n < s.size() && isDigit(s[n]) && n < 4) value = value * 10 + unsigned(s[n++] - '0');
    if (n == 0 || n > 3 || value > 255 || (n > 1 && s[0] == '0')) return false;
    out[field] = uint8_t(value);
    s.remove_prefix(n);
  }
  return s.empty();
}

bool parseV6(std::string_view s, IP& out) {
  uint8_t bytes[16] = {};
  int groups = 0;  // 16-bit groups written so far
  int gap = -1;    // group index where "::" stands
  if (s.starts_with("::")) {
    gap = 0;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    if (groups == 8) return false;
    // A dotted IPv4 tail takes the place of the last two groups.
    size_t n = 0;
    unsigned value = 0;
    while (n < s.size() && n < 5 && hexValue(s[n]) >= 0)
      value = value * 16 + unsigned(hexValue(s[n++]));
    if (n < s.size() && s[n] == '.') {
      if (groups > 6 || !parseV4(s, bytes + 2 * groups)) return false;
      groups += 2;
      s = {};
      break;
    }
    if (n == 0 || n > 4) return false;
    bytes[2 * groups] = uint8_t(value >> 8);
    bytes[2 * groups + 1] = uint8_t(value);
    ++groups;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != ':') return false;
    s.remove_prefix(1);
    if (s.empty()) return false;  // a trailing single colon
    if (s[0] == ':') {
      if (gap >= 0) return false;  // a second "::"
      gap = groups;
      s.remove_prefix(1);
    }
  }
  if (gap >= 0) {
    if (groups == 8) return false;  // "::" must stand for at least one group
    int tail = groups - gap;
    std::copy_backward(bytes + 2 * gap, bytes + 2 * groups, bytes + 16);
    std::fill(bytes + 2 * gap, bytes + 16 - 2 * tail, 0);
  } else if (groups != 8) {
    return false;
  }
  std::copy(bytes, bytes + 16, out.begin());
  return true;
}

}  // namespace

bool isV4(const IP& ip) {
  return std::equal(kMappedPrefix, kMappedPrefix + 12, ip.begin());
}

std::optional<ParsedIP> parseIPText(std::string_view s) {
  ParsedIP p{};
  if (s.find(':') == std::string_view::npos) {
    std::copy(kMappedPrefix, kMappedPrefix + 12, p.addr.begin());
    if (!parseV4(s, p.addr.data() + 12)) return std::nullopt;
    p.writtenAsV4 = true;
    return p;
  }
  if (!parseV6(s, p.addr)) return std::nullopt;
  p.writtenAsV4 = false;
  return p;
}

}  // namespace qg::base
