// Writing the SCGI request for the upstream.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "scgi/headers.h"

namespace qg::scgi {

// Appends name NUL value NUL.
void writePair(std::string& buf, std::string_view name, std::string_view value);

// The netstring of the forwarded header block for a body of bodyLength bytes: the
// client's pairs, each name in `replace` set to its value there (added when the client
// did not send it; the last one counts when a name repeats), written as CONTENT_LENGTH
// first, SCGI "1" second, every other pair in ascending byte order of names. Fails with
// "header contains NUL: <name>" for the first such pair in that order. The body follows
// the netstring on the wire as is, so a caller can send both in one gathered write
// without copying the body.
[[nodiscard]] base::Result<std::string> buildSCGIHead(const Headers& headers, size_t bodyLength,
                                                      std::span<const Header> replace = {});

// The whole request: buildSCGIHead followed by the body.
[[nodiscard]] base::Result<std::string> buildSCGIRequest(const Headers& headers,
                                                         std::string_view body,
                                                         std::span<const Header> replace = {});

}  // namespace qg::scgi
