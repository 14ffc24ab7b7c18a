// Re-framing a request for the upstream.
#include "scgi/request.h"

#include <algorithm>
#include <vector>

#include "base/quote.h"

namespace qg::scgi {

void writePair(std::string& buf, std::string_view name, std::string_view value) {
  buf.append(name);
  buf += '\0';
  buf.append(value);
  buf += '\0';
}

namespace {

bool leading(std::string_view name) {
  return name == "CONTENT_LENGTH" || name == "SCGI";
}

// Calls f(pair, replaced) for every pair but the leading ones, in ascending byte order
// of names: the client's sorted pairs merged with the sorted, unique replacements.
template <class F>
void forEachForwarded(const Headers& headers, const std::vector<Header>& replace, F f) {
  auto r = replace.begin();
  for (Header h : headers) {
    for (; r != replace.end() && r->name < h.name; ++r)
      if (!leading(r->name)) f(*r, true);
    if (r != replace.end() && r->name == h.name) {
      if (!leading(h.name)) f(*r, true);
      ++r;
    } else if (!leading(h.name)) {
      f(h, false);
    }
  }
  for (; r != replace.end(); ++r)
    if (!leading(r->name)) f(*r, true);
}

}  // namespace

base::Result<std::string> buildSCGIHead(const Headers& headers, size_t bodyLength,
                                        std::span<const Header> replace) {
  const std::string length = std::to_string(bodyLength);

  // By name, the last of equal names first, so unique keeps the one given last.
  std::vector<Header> sorted(replace.rbegin(), replace.rend());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Header& a, const Header& b) { return a.name < b.name; });
  sorted.erase(std::unique(sorted.begin(), sorted.end(),
                           [](const Header& a, const Header& b) { return a.name == b.name; }),
               sorted.end());

  // Size the block first so the netstring is written into one buffer, once. Only a
  // replacement can hold a NUL: the client's pairs were split at them.
  size_t block = sizeof("CONTENT_LENGTH") + length.size() + 1 + sizeof("SCGI") + 2;
  std::string_view nulIn;
  bool nul = false;
  forEachForwarded(headers, sorted, [&](const Header& h, bool replaced) {
    if (replaced && !nul &&
        (h.name.find('\0') != std::string_view::npos ||
         h.value.find('\0') != std::string_view::npos)) {
      nul = true;
      nulIn = h.name;
    }
    block += h.name.size() + h.value.size() + 2;
  });
  if (nul) return base::fail("header contains NUL: " + base::quote(nulIn));

  const std::string prefix = std::to_string(block) + ":";
  std::string out;
  out.reserve(prefix.size() + block + 1);
  out += prefix;
  writePair(out, "CONTENT_LENGTH", length);
  writePair(out, "SCGI", "1");
  forEachForwarded(headers, sorted,
                   [&out](const Header& h, bool) { writePair(out, h.name, h.value); });
  out += ',';
  return out;
}

base::Result<std::string> buildSCGIRequest(const Headers& headers, std::string_view body,
                                           std::span<const Header> replace) {
  auto head = buildSCGIHead(headers, body.size(), replace);
  if (head) head->append(body);
  return head;
}

}  // namespace qg::scgi
