// Header block parsing.
#include "scgi/headers.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

#include "base/quote.h"

namespace qg::scgi {

HeaderMap cloneMap(const HeaderMap& m) {
  return m;
}

namespace {

// memchr strides through the block; a byte-by-byte count would not.
size_t countNuls(std::string_view s) {
  size_t n = 0;
  const char* end = s.data() + s.size();
  for (const char* p = s.data(); p < end; ++p, ++n) {
    p = static_cast<const char*>(std::memchr(p, '\0', size_t(end - p)));
    if (!p) break;
  }
  return n;
}

}  // namespace

base::Result<HeaderMap> parseSCGIHeaders(std::string_view payload) {
  if (payload.empty()) return base::fail("empty header payload");
  // k NUL bytes split the block into k+1 pieces; the last must be empty.
  size_t nuls = countNuls(payload);
  if (nuls < 2) return base::fail("not enough header parts");
  if (payload.back() != '\0') return base::fail("headers must end with NUL");

  HeaderMap map;
  auto next = [&payload] {
    size_t end = payload.find('\0');
    std::string_view piece = payload.substr(0, end);
    payload.remove_prefix(end + 1);
    return piece;
  };
  for (size_t i = 0; i < nuls; i += 2) {
    if (i + 1 >= nuls) return base::fail("odd number of header items");
    std::string_view name = next();
    std::string_view value = next();
    if (name.empty()) return base::fail("empty header name");
    // Not find_first_of, which searches the name once per character of the set.
    if (std::any_of(name.begin(), name.end(), [](char c) { return c == '\r' || c == '\n'; }))
      return base::fail("invalid header name " + base::quote(name));
    auto [it, inserted] = map.try_emplace(std::string(name), value);
    if (!inserted) return base::fail("duplicate header " + base::quote(name));
  }

  auto cl = map.find("CONTENT_LENGTH");
  if (cl == map.end() || cl->second.empty()) return base::fail("missing CONTENT_LENGTH");
  auto scgi = map.find("SCGI");
  if (scgi == map.end() || scgi->second != "1") return base::fail("missing or invalid SCGI");
  return map;
}

base::Result<int64_t> parseContentLength(std::string_view s, int64_t limit) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t n = 0;  // unsigned, so from_chars takes no second sign
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  bool whole = !s.empty() && ec == std::errc() && end == s.data() + s.size();
  if (!whole || n > uint64_t(INT64_MAX) || (negative && n != 0) || int64_t(n) > limit)
    return base::fail("invalid CONTENT_LENGTH");
  return int64_t(n);
}

}  // namespace qg::scgi
