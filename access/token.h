// The access token carried in the request path: /proxy/<token>.
#pragma once

#include <string_view>

#include "base/error.h"

namespace qg::access {

// The token from a REQUEST_URI: the path before any "?", trimmed, must be "/proxy/"
// followed by a non-empty token without "/", NUL, CR or LF.
[[nodiscard]] base::Result<std::string_view> extractToken(std::string_view uri);

// Equal or not, in time that depends only on the lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace qg::access
