/*
 * Pins down the exact quoted form of strings and of single bytes, as used in error messages. The
 * two differ above ASCII: a string is read as UTF-8, while a single byte is taken as the code
 * point of the same number.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

using namespace qg;

TEST(Quote, Text) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"'", R"("'")"},
      {std::string_view("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xC2\xA0", R"("\u00a0")"},              // no-break space: not printable
      {"\xC2\x80", R"("\u0080")"},              // C1 control
      {"\xE2\x80\xA8", R"("\u2028")"},          // line separator
      {"\xEF\xBB\xBF", R"("\ufeff")"},          // format character
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // format character above U+FFFF
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},  // unassigned
      {"\xE9", R"("\xe9")"},                    // not UTF-8
      {"\xC0\xAF", R"("\xc0\xaf")"},            // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},    // surrogate
      {"\xE2\x82", R"("\xe2\x82")"},            // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(base::quote(c.in), c.want);
  }
}

TEST(Quote, Byte) {
  struct Case {
    unsigned char in;
    std::string_view want;
  };
  const Case cases[] = {
      {'a', "'a'"},          {0x00, R"('\x00')"},   {'\n', R"('\n')"},     {'\'', R"('\'')"},
      {'"', R"('"')"},       {'\\', R"('\\')"},     {0x7F, R"('\x7f')"},   {0x80, R"('\u0080')"},
      {0x9F, R"('\u009f')"}, {0xA0, R"('\u00a0')"}, {0xAD, R"('\u00ad')"}, {0xA1, "'\xC2\xA1'"},
      {0xE9, "'\xC3\xA9'"},  {0xFF, "'\xC3\xBF'"},  {' ', "' '"},
  };
  for (const Case& c : cases) {
    // As int, so the trace shows a number rather than a raw character.
    SCOPED_TRACE(int(c.in));
    EXPECT_EQ(base::quoteByte(c.in), c.want);
  }
}
