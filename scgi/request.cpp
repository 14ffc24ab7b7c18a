// Re-framing a request for the upstream.
#include "scgi/request.h"

#include "base/quote.h"

namespace qg::scgi {

void writePair(std::string& buf, std::string_view name, std::string_view value) {
  buf.append(name);
  buf += '\0';
  buf.append(value);
  buf += '\0';
}

base::Result<std::string> buildSCGIHead(const HeaderMap& headers, size_t bodyLength) {
  const std::string length = std::to_string(bodyLength);
  auto leading = [](std::string_view name) { return name == "CONTENT_LENGTH" || name == "SCGI"; };

  // Size the block first so the netstring is written into one buffer, once.
  size_t block = sizeof("CONTENT_LENGTH") + length.size() + 1 + sizeof("SCGI") + 2;
  for (const auto& [name, value] : headers) {
    if (leading(name)) continue;
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
      return base::fail("header contains NUL: " + base::quote(name));
    block += name.size() + value.size() + 2;
  }

  const std::string prefix = std::to_string(block) + ":";
  std::string out;
  out.reserve(prefix.size() + block + 1);
  out += prefix;
  writePair(out, "CONTENT_LENGTH", length);
  writePair(out, "SCGI", "1");
  for (const auto& [name, value] : headers)
    if (!leading(name)) writePair(out, name, value);
  out += ',';
  return out;
}

base::Result<std::string> buildSCGIRequest(const HeaderMap& headers, std::string_view body) {
  auto head = buildSCGIHead(headers, body.size());
  if (head) head->append(body);
  return head;
}

}  // namespace qg::scgi
