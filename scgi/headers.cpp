#include "scgi/headers.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

#include "base/quote.h"

namespace qg::scgi {

Header Headers::pairAt(uint32_t nameAt) const {
  // Every piece of a parsed block ends in NUL, and holds none.
  std::string_view name(block_.data() + nameAt);
  return {name, std::string_view(name.data() + name.size() + 1)};
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
  const char* base = block_.data();
  auto it = std::lower_bound(names_.begin(), names_.end(), name, [base](uint32_t at, auto key) {
    return std::string_view(base + at) < key;
  });
  if (it == names_.end()) return std::nullopt;
  Header h = pairAt(*it);
  if (h.name != name) return std::nullopt;
  return h.value;
}

bool Headers::operator==(const Headers& o) const {
  return std::equal(begin(), end(), o.begin(), o.end());
}

base::Result<Headers> parseSCGIHeaders(base::Bytes payload) {
  std::string_view block = payload.view();
  if (block.empty()) return base::fail("empty header payload");
  if (block.size() > UINT32_MAX) return base::fail("header block too large");
  // k NUL bytes split the block into k+1 pieces; the last must be empty.
  size_t nuls = size_t(std::count(block.begin(), block.end(), '\0'));
  if (nuls < 2) return base::fail("not enough header parts");
  if (block.back() != '\0') return base::fail("headers must end with NUL");

  Headers h;
  h.names_.reserve(nuls / 2);
  // The first bad pair in wire order; a duplicate among the pairs before it wins.
  std::optional<std::string> fault;
  size_t at = 0;
  for (size_t i = 0; i < nuls; i += 2) {
    if (i + 1 >= nuls) {
      fault = "odd number of header items";
      break;
    }
    size_t nameEnd = block.find('\0', at);
    std::string_view name = block.substr(at, nameEnd - at);
    if (name.empty()) {
      fault = "empty header name";
      break;
    }
    // Not find_first_of, which searches the name once per character of the set.
    if (std::any_of(name.begin(), name.end(), [](char c) { return c == '\r' || c == '\n'; })) {
      fault = "invalid header name " + base::quote(name);
      break;
    }
    h.names_.push_back(uint32_t(at));
    at = block.find('\0', nameEnd + 1) + 1;
  }

  // Names hold no NUL, so strcmp orders them as unsigned bytes, a proper prefix first;
  // equal names stay in wire order.
  const char* base = block.data();
  auto& names = h.names_;
  std::sort(names.begin(), names.end(), [base](uint32_t a, uint32_t b) {
    int c = std::strcmp(base + a, base + b);
    return c < 0 || (c == 0 && a < b);
  });
  // The duplicate reported is the one whose second occurrence comes first on the wire.
  uint32_t duplicate = UINT32_MAX;
  for (size_t k = 1; k < names.size(); ++k)
    if (names[k] < duplicate && std::strcmp(base + names[k - 1], base + names[k]) == 0)
      duplicate = names[k];
  if (duplicate != UINT32_MAX)
    return base::fail("duplicate header " + base::quote(std::string_view(base + duplicate)));
  if (fault) return base::fail(std::move(*fault));

  h.block_ = std::move(payload);
  auto cl = h.find("CONTENT_LENGTH");
  if (!cl || cl->empty()) return base::fail("missing CONTENT_LENGTH");
  if (h.find("SCGI") != "1") return base::fail("missing or invalid SCGI");
  return h;
}

base::Result<Headers> parseSCGIHeaders(std::string_view payload) {
  base::Bytes copy = base::Bytes::returned(payload.size());
  if (!payload.empty()) std::memcpy(copy.data(), payload.data(), payload.size());
  return parseSCGIHeaders(std::move(copy));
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
