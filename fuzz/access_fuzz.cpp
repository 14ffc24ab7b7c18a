// Address rules and the token: our IP parser agrees with inet_pton on the forms both
// accept; a rule for an address or block admits that address and keeps the families
// apart; a token taken out of a URI is what follows /proxy/ before the query.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <string_view>

#include "access/rules.h"
#include "access/token.h"
#include "base/ip.h"
#include "base/text.h"
#include "check.h"

using namespace qg::access;
using namespace qg::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);

  auto ip = parseIPText(s);
  unsigned char ref[16];
  bool v4 = s.find(':') == std::string::npos;
  bool refOk = std::memchr(s.data(), 0, s.size()) == nullptr &&
               inet_pton(v4 ? AF_INET : AF_INET6, s.c_str(), ref) == 1;
  FUZZ_CHECK(ip.has_value() == refOk);
  if (ip) {
    FUZZ_CHECK(ip->writtenAsV4 == v4);
    if (v4) {
      static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      FUZZ_CHECK(std::memcmp(ip->addr.data(), prefix, 12) == 0);
      FUZZ_CHECK(std::memcmp(ip->addr.data() + 12, ref, 4) == 0);
    } else {
      FUZZ_CHECK(std::memcmp(ip->addr.data(), ref, 16) == 0);
    }
    auto rule = parseAllowRule(s);
    FUZZ_CHECK(rule.has_value() && rule->Allows(ip->addr));
  }

  auto rule = parseAllowRule(s);
  if (rule) {
    FUZZ_CHECK(int(rule->any) + int(rule->ip.has_value()) + int(rule->net.has_value()) == 1);
    FUZZ_CHECK(!rule->Allows(std::nullopt));
    if (rule->net) {
      // The block's own network address is inside it; the other family is not.
      IP net = rule->net->network;
      if (rule->net->v4) {  // the block keeps its IPv4 part in the last four bytes
        for (int k = 0; k < 10; ++k) net[k] = 0;
        net[10] = net[11] = 0xff;
      }
      FUZZ_CHECK(rule->Allows(net));
      IP other{};
      if (!rule->net->v4)
        other = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
      else
        other[15] = 1;
      FUZZ_CHECK(!rule->Allows(other));
    }
  } else {
    FUZZ_CHECK(!rule.error().msg.empty());
  }

  auto token = extractToken(s);
  if (token) {
    FUZZ_CHECK(!token->empty());
    FUZZ_CHECK(token->find_first_of(std::string_view("/\0\r\n", 4)) == std::string_view::npos);
    std::string_view path = qg::base::trim(std::string_view(s).substr(0, s.find('?')));
    FUZZ_CHECK(path == "/proxy/" + std::string(*token));
    FUZZ_CHECK(constantTimeEqual(*token, *token));
  }
  return 0;
}
