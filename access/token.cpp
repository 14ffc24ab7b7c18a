#include "access/token.h"

#include <cstdint>

#include "base/text.h"

namespace qg::access {

base::Result<std::string_view> extractToken(std::string_view uri) {
  std::string_view path = base::trim(uri.substr(0, uri.find('?')));
  constexpr std::string_view kPrefix = "/proxy/";
  if (!path.starts_with(kPrefix)) return base::fail("uri must start with /proxy/");
  std::string_view token = path.substr(kPrefix.size());
  if (token.empty() ||
      token.find_first_of(std::string_view("/\0\r\n", 4)) != std::string_view::npos)
    return base::fail("invalid token path");
  return token;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  uint8_t acc = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    acc |= uint8_t(a[i] ^ b[i]);
    // An empty asm that claims to read and change acc keeps the compiler from
    // turning the loop into one that stops at the first difference.
    asm volatile("" : "+r"(acc));
  }
  return acc == 0;
}

}  // namespace qg::access
