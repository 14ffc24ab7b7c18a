/*
 * Reads durations and decimal integers from text into int64_t, and writes durations back as text.
 * Both parsers strip an optional sign, gather the magnitude unsigned with 2^63 as its ceiling, and
 * apply the sign at the end, so -2^63 is accepted and +2^63 refused. Neither trims, so a blank
 * anywhere is an error. Errors quote the whole input, sign included.
 */
#include "config/parse.h"

#include <array>
#include <utility>

#include "base/quote.h"

namespace qg::config {
namespace {

constexpr uint64_t kTwo63 = uint64_t(1) << 63;

constexpr std::array<std::pair<std::string_view, uint64_t>, 8> kUnits = {{
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // micro sign
    {"\xCE\xBCs", 1000},  // Greek small letter mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60000000000},
    {"h", 3600000000000},
}};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// Each round takes one number with its unit and adds it to total, so units may come in any order
// and repeat. For 1.5h, whole is 1, frac 5 and scale 10, giving 3600000000000 + 5 * 360000000000 =
// 5400000000000.
base::Result<int64_t> parseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return base::fail("not a valid duration " + base::quote(orig)); };
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero alone needs no unit, with or without a sign; 00 is refused for lacking one.
  if (s == "0") return 0;
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();

    // Integer part.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying so that the product cannot wrap. From 922337203685477580 a
      // further 8 gives exactly 2^63 and passes; a 9 is refused below.
      if (whole > kTwo63 / 10) return invalid();
      whole = whole * 10 + uint64_t(s[i] - '0');
      if (whole > kTwo63) return invalid();
    }
    bool digitsBefore = i > 0;
    s.remove_prefix(i);

    // Fraction: digits past the point where it would pass 2^63 are skipped.
    uint64_t frac = 0;
    double scale = 1;
    bool digitsAfter = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && isDigit(s[i]); ++i) {
        // The digit is still consumed, so that the unit is looked for after the whole fraction.
        if (overflow) continue;
        if (frac > (kTwo63 - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t next = frac * 10 + uint64_t(s[i] - '0');
        if (next > kTwo63) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      digitsAfter = i > 0;
      s.remove_prefix(i);
    }
    if (!digitsBefore && !digitsAfter) return invalid();

    // Unit: everything up to the next digit or point.
    for (i = 0; i < s.size() && s[i] != '.' && !isDigit(s[i]); ++i) {
    }
    if (i == 0) return base::fail("missing unit in duration " + base::quote(orig));
    std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    for (const auto& [name, ns] : kUnits)
      if (name == unitText) unit = ns;
    if (unit == 0)
      return base::fail("unknown unit " + base::quote(unitText) + " in duration " +
                        base::quote(orig));

    if (whole > kTwo63 / unit) return invalid();
    uint64_t term = whole * unit;
    if (frac > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond.
      term += uint64_t(double(frac) * (double(unit) / scale));
      // The fraction adds about one unit at most, so term may pass 2^63 but cannot wrap before
      // this test.
      if (term > kTwo63) return invalid();
    }
    if (term > kTwo63 - total) return invalid();  // checked before adding: 2^63 + 2^63 wraps
    total += term;
  }
  if (negative) return int64_t(0 - total);  // -2^63 wraps to itself
  if (total > kTwo63 - 1) return invalid();
  return int64_t(total);
}

namespace {

// The whole part, then a fraction of `digits` decimal places without its trailing zeros.
std::string decimal(uint64_t whole, uint64_t frac, int digits) {
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  // Puts back the leading zeros lost in the number: 1005 ns has frac 5, padded to 005, and prints
  // as 1.005us.
  f.insert(0, size_t(digits) - f.size(), '0');
  while (f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

// Parts that are zero are left out, yet a fraction keeps its zero second: 5400500000000 gives
// 1h30m0.5s.
std::string formatDuration(int64_t ns) {
  if (ns <= 0) return "0s";
  const uint64_t n = uint64_t(ns);
  if (n < 1000) return std::to_string(n) + "ns";
  if (n < 1000000) return decimal(n / 1000, n % 1000, 3) + "us";
  if (n < 1000000000) return decimal(n / 1000000, n % 1000000, 6) + "ms";
  const uint64_t h = n / 3600000000000, m = n / 60000000000 % 60;
  const uint64_t s = n / 1000000000 % 60, frac = n % 1000000000;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  if (m > 0) out += std::to_string(m) + "m";
  if (s > 0 || frac > 0) out += decimal(s, frac, 9) + "s";
  return out;
}

base::Result<int64_t> parseInt(std::string_view s) {
  const std::string_view orig = s;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return base::fail("not a decimal integer " + base::quote(orig));
  uint64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    if (!isDigit(c)) return base::fail("not a decimal integer " + base::quote(orig));
    // Overflow is only noted and the scan goes on, so that a later non-digit is reported as not an
    // integer rather than out of range.
    if (n > kTwo63 / 10 || n * 10 + uint64_t(c - '0') > kTwo63) overflow = true;
    if (!overflow) n = n * 10 + uint64_t(c - '0');
  }
  if (overflow || (!negative && n > kTwo63 - 1))
    return base::fail("out of range " + base::quote(orig));
  return negative ? int64_t(0 - n) : int64_t(n);
}

}  // namespace qg::config
