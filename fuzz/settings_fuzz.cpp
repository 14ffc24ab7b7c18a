// The settings' syntaxes: integers and durations agree with references computed
// another way; every fault is described.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "config/parse.h"

using namespace qg::config;

namespace {

using U128 = unsigned __int128;

// A duration the slow way: every term summed exactly in 128 bits, where no sum of
// terms that each pass the parser's own checks can wrap. `slack` is how far the
// parser may stray, in nanoseconds: it rounds fractions through a double.
struct RefDuration {
  bool syntaxOk = false;
  bool negative = false;
  U128 total = 0;
  U128 slack = 0;
};

RefDuration referenceDuration(std::string_view s) {
  constexpr U128 kCap = U128(1) << 80;  // far past any valid total, far below wrapping
  RefDuration r;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    r.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    r.syntaxOk = true;
    return r;
  }
  if (s.empty()) return r;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    U128 whole = 0, frac = 0, scale = 1;
    size_t digits = 0;
    for (; !s.empty() && digit(s[0]); s.remove_prefix(1), ++digits)
      whole = std::min(kCap, whole * 10 + U128(s[0] - '0'));
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      for (int kept = 0; !s.empty() && digit(s[0]); s.remove_prefix(1), ++digits)
        if (kept++ < 18) {
          frac = frac * 10 + U128(s[0] - '0');
          scale *= 10;
        }
    }
    if (digits == 0) return r;
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !digit(s[i])) ++i;
    std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    U128 unit = 0;
    if (unitText == "ns") unit = 1;
    if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs") unit = 1000;
    if (unitText == "ms") unit = 1000000;
    if (unitText == "s") unit = 1000000000;
    if (unitText == "m") unit = U128(60) * 1000000000;
    if (unitText == "h") unit = U128(3600) * 1000000000;
    if (unit == 0) return r;
    r.total = std::min(kCap, r.total + std::min(kCap, whole * unit) + frac * unit / scale);
    if (frac > 0) r.slack += 2;
  }
  r.syntaxOk = true;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);

  auto i = parseInt(s);
  bool plain = !s.empty() && s.find_first_not_of("+-0123456789") == std::string::npos &&
               s.find_first_of("+-", 1) == std::string::npos &&
               s.find_first_of("0123456789") != std::string::npos;
  if (plain) {
    errno = 0;
    char* end = nullptr;
    long long ref = std::strtoll(s.c_str(), &end, 10);
    bool refOk = errno == 0 && end == s.c_str() + s.size();
    FUZZ_CHECK(refOk == i.has_value());
    if (refOk) FUZZ_CHECK(*i == ref);
  } else {
    FUZZ_CHECK(!i.has_value());
  }
  if (!i) FUZZ_CHECK(!i.error().msg.empty());

  auto d = parseDuration(s);
  if (!d) FUZZ_CHECK(!d.error().msg.empty());
  RefDuration ref = referenceDuration(s);
  if (!ref.syntaxOk) {
    FUZZ_CHECK(!d.has_value());
    return 0;
  }
  const U128 limit = ref.negative ? U128(1) << 63 : (U128(1) << 63) - 1;
  if (ref.total + ref.slack <= limit) FUZZ_CHECK(d.has_value());
  if (ref.total > limit + ref.slack) FUZZ_CHECK(!d.has_value());
  if (!d) return 0;
  FUZZ_CHECK(ref.negative ? *d <= 0 : *d >= 0);
  U128 got = *d < 0 ? U128(0) - U128(__int128(*d)) : U128(*d);
  FUZZ_CHECK(got + ref.slack >= ref.total && got <= ref.total + ref.slack);
  // "<digits>s" with a small count is exactly that many seconds.
  if (s.size() >= 2 && s.size() <= 10 && s.back() == 's' &&
      s.find_first_not_of("0123456789", 0) == s.size() - 1)
    FUZZ_CHECK(*d == std::stoll(s.substr(0, s.size() - 1)) * 1000000000LL);
  return 0;
}
