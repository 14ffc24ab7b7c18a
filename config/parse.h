// The duration and decimal-integer syntaxes of the settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qg::config {

// A sign, then "0", or terms such as "1h30m", "1.5s", "250ms"; units ns, us, µs, μs, ms,
// s, m, h. The result is a signed count of nanoseconds; anything out of range fails.
[[nodiscard]] base::Result<int64_t> parseDuration(std::string_view s);

// A non-negative duration as the syntax above writes it, for log lines: whole hours and
// minutes, then seconds with their fraction ("1h30m", "1m0.5s", "30s"); below a second
// in the largest unit that keeps an integer part ("250ms", "1.5us", "7ns"); "0s" for zero.
// Reading it back with parseDuration gives the same count.
std::string formatDuration(int64_t ns);

// An optional sign and one or more decimal digits, within the signed 64-bit range.
[[nodiscard]] base::Result<int64_t> parseInt(std::string_view s);

}  // namespace qg::config
