// CONTENT_LENGTH against a plain reference: optional sign, digits, value within
// 0..limit ("-0" is 0).
#include <string>
#include <string_view>

#include "check.h"
#include "scgi/headers.h"

namespace {

// Returns false without touching out, so a caller may use out only after true. A lone sign fails,
// because at least one digit must follow it.
bool reference(std::string_view s, int64_t limit, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // A long digit string cannot overflow the 128 bits: from 2^64 the next step is at most 2^64 *
    // 10 + 9, which is cut back again.
    if (v > (__int128(1) << 64)) v = __int128(1) << 64;  // stays out of range
  }
  if (neg && v != 0) return false;
  if (v > INT64_MAX || v > limit) return false;
  out = int64_t(v);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the limit: 3 gives 3000, 254 gives 254000.
  const int64_t limit = data[0] == 255 ? INT64_MAX : int64_t(data[0]) * 1000;
  std::string_view s(reinterpret_cast<const char*>(data) + 1, size - 1);
  int64_t want = 0;
  bool ok = reference(s, limit, want);
  auto got = qg::scgi::parseContentLength(s, limit);
  FUZZ_CHECK(ok == got.has_value());
  if (ok)
    FUZZ_CHECK(*got == want);
  else
    FUZZ_CHECK(got.error().msg == "invalid CONTENT_LENGTH");
  return 0;
}
