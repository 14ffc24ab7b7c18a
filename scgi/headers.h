// The SCGI header map: parsing a client's header block, and CONTENT_LENGTH.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/spares.h"

namespace qg::scgi {

// Names are unique and case-sensitive; both sides are byte strings. std::string
// compares as unsigned bytes, so iterating the map visits names in wire order for the
// upstream (a proper prefix first). Its nodes are reused from a per-thread list: a
// request makes and drops a map of some twenty of them.
using HeaderMap = std::map<std::string, std::string, std::less<>,
                           base::SpareAllocator<std::pair<const std::string, std::string>>>;

// A copy of every pair; the given map is left as it is.
HeaderMap cloneMap(const HeaderMap& m);

// name NUL value NUL ..., ending in NUL, with CONTENT_LENGTH (non-empty) and SCGI "1".
[[nodiscard]] base::Result<HeaderMap> parseSCGIHeaders(std::string_view payload);

// An optional sign and decimal digits, not negative and at most limit.
[[nodiscard]] base::Result<int64_t> parseContentLength(std::string_view s, int64_t limit);

}  // namespace qg::scgi
