#include "access/rules.h"

#include <string>

#include "base/text.h"

namespace qg::access {
namespace {

bool maskedEqual(const base::IP& addr, const IPNet& net, int from) {
  for (int i = from; i < 16; ++i)
    if ((addr[i] & net.mask[i]) != net.network[i]) return false;
  return true;
}

std::optional<IPNet> parseBlock(std::string_view item) {
  size_t slash = item.find('/');
  auto addr = base::parseIPText(item.substr(0, slash));
  std::string_view bits = item.substr(slash + 1);
  if (!addr || bits.empty()) return std::nullopt;
  const unsigned maxBits = addr->writtenAsV4 ? 32 : 128;
  unsigned prefix = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + unsigned(c - '0');
    if (prefix > maxBits) return std::nullopt;
  }

  IPNet net;
  // An IPv4 block's mask covers the last four bytes only.
  unsigned ones = addr->writtenAsV4 ? prefix + 96 : prefix;
  int from = addr->writtenAsV4 ? 12 : 0;
  for (int i = from; i < 16; ++i) {
    unsigned bitsHere =
        ones >= unsigned(8 * (i + 1)) ? 8 : (ones > unsigned(8 * i) ? ones - 8 * i : 0);
    net.mask[i] = uint8_t(0xFF00 >> bitsHere);
    net.network[i] = addr->addr[i] & net.mask[i];
  }
  // A 16-byte block that kept the IPv4-mapped prefix (::ffff:a.b.c.d/96 and longer)
  // acts as the IPv4 block of its last four bytes.
  net.v4 = addr->writtenAsV4 || base::isV4(net.network);
  return net;
}

}  // namespace

bool AllowRule::Allows(const std::optional<base::IP>& addr) const {
  if (!addr) return false;
  if (any) return true;
  if (ip) return *ip == *addr;
  if (net) {
    if (net->v4 != base::isV4(*addr)) return false;
    return maskedEqual(*addr, *net, net->v4 ? 12 : 0);
  }
  return false;
}

bool AllowRules::Allows(const std::optional<base::IP>& addr) const {
  for (const AllowRule& r : rules)
    if (r.Allows(addr)) return true;
  return false;
}

base::Result<AllowRule> parseAllowRule(std::string_view item) {
  item = base::trim(item);
  if (item.empty()) return base::fail("empty allow rule");
  AllowRule rule;
  if (item == "*" || item == "0.0.0.0/0" || item == "::/0") {
    rule.any = true;
    return rule;
  }
  if (item.find('/') == std::string_view::npos) {
    auto ip = base::parseIP(item);
    if (!ip) return base::fail("invalid IP: " + std::string(item));
    rule.ip = *ip;
    return rule;
  }
  auto net = parseBlock(item);
  if (!net) return base::fail("invalid CIDR address: " + std::string(item));
  rule.net = *net;
  return rule;
}

base::Result<AllowRules> parseAllowRules(std::string_view text) {
  AllowRules list;
  for (;;) {
    size_t comma = text.find(',');
    auto rule = parseAllowRule(text.substr(0, comma));
    if (!rule) return tl::unexpected(rule.error());
    list.rules.push_back(*rule);
    if (comma == std::string_view::npos) return list;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace qg::access
