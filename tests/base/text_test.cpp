#include "base/text.h"

#include <gtest/gtest.h>

using namespace qg;

TEST(Trim, Table) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\x85x\xC2\xA0", "x"},                      // U+0085, U+00A0
      {"\xE1\x9A\x80x\xE3\x80\x80", "x"},              // U+1680, U+3000
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xAF", "x"},  // U+2000, U+200A, U+202F
      {"\xE2\x80\xA8\xE2\x80\xA9x\xE2\x81\x9F", "x"},  // U+2028, U+2029, U+205F
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},              // U+200B is not white space
      {"\xA0x\xA0", "\xA0x\xA0"},                      // a lone 0xA0 byte stays
      {"\x85 x", "\x85 x"},                            // so does a lone 0x85
      {" \xFF \xC2\xA0", "\xFF"},                      // invalid UTF-8 stops the trim
      {"\x1C x \x1F", "\x1C x \x1F"},                  // other ASCII controls stay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(base::trim(c.in), c.want);
  }
}
