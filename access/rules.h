// Source address rules: which clients may talk to the service at all.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"

namespace qg::access {

// An address block. An IPv4 block uses the last four bytes of network and mask.
struct IPNet {
  base::IP network{};
  base::IP mask{};
  bool v4 = false;
};

// Exactly one of the three is set.
struct AllowRule {
  bool any = false;
  std::optional<base::IP> ip;
  std::optional<IPNet> net;

  // No address (a client host that did not parse) is never allowed.
  bool Allows(const std::optional<base::IP>& addr) const;
};

struct AllowRules {
  std::vector<AllowRule> rules;

  // True if some rule allows the address; an empty list allows nothing.
  bool Allows(const std::optional<base::IP>& addr) const;
};

// One item: "*", "0.0.0.0/0" or "::/0" (every address), an IP address, or a block.
[[nodiscard]] base::Result<AllowRule> parseAllowRule(std::string_view item);

// Comma-separated items; an empty item is an error.
[[nodiscard]] base::Result<AllowRules> parseAllowRules(std::string_view text);

}  // namespace qg::access
