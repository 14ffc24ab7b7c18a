#include "base/text.h"

#include <array>

namespace qg::base {
namespace {

// Every white-space character that is not ASCII, as UTF-8. Each is a whole, valid
// sequence, so matching bytes at either end is the same as decoding from that end.
constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool asciiSpace(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

// Length of the white-space character at the front of s, or 0.
size_t spaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s.front();
  if (c < 0x80) return asciiSpace(c) ? 1 : 0;
  for (std::string_view u : kUnicodeSpaces)
    if (s.starts_with(u)) return u.size();
  return 0;
}

size_t spaceAtBack(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s.back();
  if (c < 0x80) return asciiSpace(c) ? 1 : 0;
  for (std::string_view u : kUnicodeSpaces)
    if (s.ends_with(u)) return u.size();
  return 0;
}

}  // namespace

std::string_view trim(std::string_view s) {
  while (size_t n = spaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = spaceAtBack(s)) s.remove_suffix(n);
  return s;
}

}  // namespace qg::base
