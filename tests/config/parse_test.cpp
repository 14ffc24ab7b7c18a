/*
 * Checks the text-to-number conversions of the configuration code: durations to signed 64-bit
 * nanoseconds, nanoseconds back to text, and plain decimal integers. Both parsers are run over
 * tables of accepted and refused texts, where a refusal must carry the expected piece of message.
 * Duration sums near the 64-bit limits are also checked on pseudo-random texts against wider
 * arithmetic. The formatter's output is compared exactly, and its positive values are fed back
 * through the duration parser.
 */
#include "config/parse.h"

#include <array>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include <gtest/gtest.h>

using namespace qg;

namespace {

constexpr int64_t kS = 1'000'000'000;

// One row for either parser's table. A refused row passes `{}` for `want` and names its message
// piece; an accepted row leaves `error` out.
struct Case {
  std::string_view text;
  std::optional<int64_t> want;  // nullopt: refused
  std::string_view error = {};  // part of the message, when refused
};

TEST(ParseDuration, Table) {
  // Fractions below a nanosecond are cut, not rounded: 1.9ns gives 1. Only a single zero, signed
  // or not, may go without a unit, so "00" is refused. Two terms of 9223372036854775808ns add up
  // to 2^64, which would wrap to 0 in 64 bits; two of 4611686018427387904ns make 2^63, which fits
  // only when negative.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"-5s", -5 * kS},
      {"1h30m", 5400 * kS},
      {"1.5s", 1500'000'000},
      {".5s", 500'000'000},
      {"5.s", 5 * kS},
      {"1.9ns", 1},
      {"0.1ns", 0},
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},
      {"1\xCE\xBCs", 1000},
      {"250ms", 250'000'000},
      {"1h1m1s1ms1us1ns", 3661'001'001'001},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"0.000000001s", 1},
      {"1.00000000000000000000000000001s", kS},  // excess fraction digits skipped
      {"90", {}, "missing unit"},
      {"0.5", {}, "missing unit"},
      {"00", {}, "missing unit"},
      {"5S", {}, "unknown unit \"S\""},
      {"1h 30m", {}, "unknown unit \"h \""},
      {"5sec", {}, "unknown unit \"sec\""},
      {"9223372036854775808ns", {}, "not a valid duration"},
      {"-9223372036854775809ns", {}, "not a valid duration"},
      {"9223372036854775808ns9223372036854775808ns", {}, "not a valid duration"},
      {"-9223372036854775808ns9223372036854775808ns", {}, "not a valid duration"},
      {"4611686018427387904ns4611686018427387904ns", {}, "not a valid duration"},
      {"-4611686018427387904ns4611686018427387904ns", INT64_MIN},
      {"9999999999999999999s", {}, "not a valid duration"},
      {"3000000h", {}, "not a valid duration"},
      {"", {}, "not a valid duration"},
      {"-", {}, "not a valid duration"},
      {"+-1s", {}, "not a valid duration"},
      {".s", {}, "not a valid duration"},
      {"s", {}, "not a valid duration"},
      {" 1s", {}, "not a valid duration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = config::parseDuration(c.text);
    // An assertion, not an expectation: it leaves the test on a mismatch, so the code below never
    // reads a value or an error that is absent.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().msg);
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_NE(got.error().msg.find(c.error), std::string::npos) << got.error().msg;
    }
  }
}

// Sums of two or three large terms, each near where a term or the total passes 2^63,
// against the exact sum in 128 bits: a total that wraps in 64 bits shows as a mismatch.
TEST(ParseDuration, LargeTermsAgreeWithA128BitSum) {
  __extension__ typedef unsigned __int128 U128;
  const std::pair<const char*, uint64_t> units[] = {
      {"ns", 1},         {"us", 1000},         {"\xC2\xB5s", 1000},   {"\xCE\xBCs", 1000},
      {"ms", 1'000'000}, {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000}};
  const U128 kTwo63 = U128(1) << 63;
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937_64 rng(13);
  for (int round = 0; round < 20000; ++round) {
    const char* sign = std::array{"", "+", "-"}[rng() % 3];
    std::string text = sign;
    U128 sum = 0;
    for (int terms = 2 + int(rng() % 2); terms > 0; --terms) {
      const auto& [name, ns] = units[rng() % std::size(units)];
      uint64_t whole = 0;
      switch (rng() % 3) {
        case 0:  // around 2^63, 2^62 or a third of it, in this unit
          // For hours, 2^63 / ns is 2562047; divided by 1, 2 or 3 and shifted by -2 to +2, it puts
          // one, two or three equal terms next to the limit. Even 2562047 / 3 = 854015 is far
          // above 2, so the subtraction cannot wrap.
          whole = uint64_t(kTwo63 / ns) / (1 + rng() % 3) + rng() % 5 - 2;
          break;
        case 1:  // around 2^63 itself, the unit notwithstanding
          whole = uint64_t(kTwo63) + rng() % 5 - 2;
          break;
        default:  // any magnitude
          // The random shift spreads the values over all bit lengths; unshifted ones would nearly
          // all be huge.
          whole = rng() >> (rng() % 64);
      }
      text += std::to_string(whole) + name;
      // Widened before multiplying: a 64-bit product could itself wrap. Three terms of at most
      // 2^64 hours stay below 2^108.
      sum += U128(whole) * ns;
    }
    SCOPED_TRACE(text);
    bool negative = sign[0] == '-';
    auto got = config::parseDuration(text);
    // The negative range reaches one further: a magnitude of exactly 2^63 is INT64_MIN.
    bool fits = sum <= (negative ? kTwo63 : kTwo63 - 1);
    ASSERT_EQ(got.has_value(), fits) << (got ? std::to_string(*got) : got.error().msg);
    if (got) {
      // Negated as unsigned, because 2^63 has no positive int64_t to negate.
      EXPECT_EQ(*got, negative ? int64_t(0 - uint64_t(sum)) : int64_t(sum));
    }
  }
}

TEST(FormatDuration, ReadsBackAsWritten) {
  // From a minute up, hours and minutes are whole, zero parts are dropped and the seconds take the
  // fraction: 3601 s and 1 ns gives "1h1.000000001s".
  const std::pair<int64_t, std::string_view> cases[] = {
      {0, "0s"},
      {-1, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1us"},
      {1500, "1.5us"},
      {250'000'000, "250ms"},
      {1'000'001, "1.000001ms"},
      {kS, "1s"},
      {30 * kS, "30s"},
      {1500'000'000, "1.5s"},
      {60 * kS, "1m"},
      {90 * kS, "1m30s"},
      {3600 * kS, "1h"},
      {5400 * kS, "1h30m"},
      {3601 * kS + 1, "1h1.000000001s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
  };
  for (const auto& [ns, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(config::formatDuration(ns), text);
    // Negative values do not survive the trip: -1 is written "0s", which reads as 0.
    if (ns > 0) {
      EXPECT_EQ(config::parseDuration(text), ns);
    }
  }
}

TEST(ParseInt, Table) {
  // Size is judged by value, not by digit count: 28 digits with leading zeros still give 1.
  const Case cases[] = {
      {"2048", 2048},
      {"+2048", 2048},
      {"02048", 2048},
      {"-1", -1},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0000000000000000000000000001", 1},
      {"9223372036854775808", {}, "out of range"},
      {"-9223372036854775809", {}, "out of range"},
      {"99999999999999999999999", {}, "out of range"},
      {"2_048", {}, "not a decimal integer"},
      {"2k", {}, "not a decimal integer"},
      {"0x800", {}, "not a decimal integer"},
      {"2048.0", {}, "not a decimal integer"},
      {"", {}, "not a decimal integer"},
      {"+", {}, "not a decimal integer"},
      {"--1", {}, "not a decimal integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = config::parseInt(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().msg);
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_NE(got.error().msg.find(c.error), std::string::npos) << got.error().msg;
    }
  }
}

}  // namespace
