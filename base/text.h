// White-space trimming over byte strings, with the Unicode spaces in UTF-8.
#pragma once

#include <string_view>

namespace qg::base {

// Removes white space from both ends: ASCII TAB, LF, VT, FF, CR and space, and the
// Unicode spaces U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000 in their UTF-8 form. Bytes that are not valid UTF-8 stop the trim.
std::string_view trim(std::string_view s);

}  // namespace qg::base
