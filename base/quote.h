// Quoting of texts and single bytes for messages, with escapes for what is not printable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qg::base {

// The text as a double-quoted string: '"' and '\' escaped, printable characters (UTF-8
// included) as they are, \a \b \f \n \r \t \v, \xNN for other control bytes, DEL and
// bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for other unprintable characters.
std::string quote(std::string_view s);

// One byte as a character literal in single quotes, by the same rules; a byte of 0x80
// or more stands for the character with that code point.
std::string quoteByte(unsigned char b);

// True if the code point is a letter, mark, number, punctuation, symbol or ASCII space.
bool isPrint(char32_t r);

}  // namespace qg::base
