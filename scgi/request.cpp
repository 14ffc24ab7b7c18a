// Re-framing a request for the upstream.
#include "scgi/request.h"

#include <algorithm>
#include <span>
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

size_t pairSize(const Header& h) {
  return h.name.size() + h.value.size() + 2;
}

}  // namespace

base::Result<std::string> buildSCGIHead(const Headers& headers, size_t bodyLength,
                                        std::span<const Header> replace) {
  const std::string length = std::to_string(bodyLength);

  // By name, the last of equal names first, so unique keeps the one given last. The
  // service's few replacements are ordered on the stack.
  constexpr size_t kFew = 8;
  Header few[kFew];
  std::vector<Header> many;
  std::span<Header> all;
  if (replace.size() <= kFew) {
    all = std::span<Header>(few, replace.size());
  } else {
    many.resize(replace.size());
    all = many;
  }
  size_t kept = 0;
  for (auto r = replace.rbegin(); r != replace.rend(); ++r)
    if (!leading(r->name)) all[kept++] = *r;
  auto byName = [](const Header& a, const Header& b) { return a.name < b.name; };
  if (many.empty()) {
    // Stable, as an insertion sort is, and without the buffer stable_sort takes.
    for (size_t i = 1; i < kept; ++i)
      for (size_t j = i; j > 0 && byName(all[j], all[j - 1]); --j) std::swap(all[j], all[j - 1]);
  } else {
    std::stable_sort(all.begin(), all.begin() + kept, byName);
  }
  kept = size_t(std::unique(all.begin(), all.begin() + kept,
                            [](const Header& a, const Header& b) { return a.name == b.name; }) -
                all.begin());
  const std::span<const Header> sorted = all.first(kept);

  // Size the block first so the netstring is written into one buffer, once: the
  // client's pairs, less those replaced or written first, plus the rest. Only a
  // replacement can hold a NUL: the client's pairs were split at them.
  size_t block =
      headers.wireSize() + pairSize({"CONTENT_LENGTH", length}) + pairSize({"SCGI", "1"});
  for (std::string_view name : {"CONTENT_LENGTH", "SCGI"})
    if (auto v = headers.find(name)) block -= pairSize({name, *v});
  for (const Header& r : sorted) {
    if (r.name.find('\0') != std::string_view::npos || r.value.find('\0') != std::string_view::npos)
      return base::fail("header contains NUL: " + base::quote(r.name));
    if (auto v = headers.find(r.name)) block -= pairSize({r.name, *v});
    block += pairSize(r);
  }

  const std::string prefix = std::to_string(block) + ":";
  std::string out;
  out.reserve(prefix.size() + block + 1);
  out += prefix;
  writePair(out, "CONTENT_LENGTH", length);
  writePair(out, "SCGI", "1");
  // The client's pairs and the replacements, merged in ascending byte order of names.
  auto r = sorted.begin();
  for (Header h : headers) {
    for (; r != sorted.end() && r->name < h.name; ++r) writePair(out, r->name, r->value);
    if (r != sorted.end() && r->name == h.name) {
      writePair(out, r->name, r->value);
      ++r;
    } else if (!leading(h.name)) {
      out.append(h.name.data(), pairSize(h));  // as it lies in the client's block
    }
  }
  for (; r != sorted.end(); ++r) writePair(out, r->name, r->value);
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
