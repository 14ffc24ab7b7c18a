#include "scgi/headers.h"

#include <optional>

#include <gtest/gtest.h>

using namespace qg;

namespace {

using namespace std::string_literals;

const std::string kMinimal =
    "CONTENT_LENGTH\0"
    "0\0"
    "SCGI\0"
    "1\0"s;

TEST(ParseSCGIHeaders, Faults) {
  struct Case {
    std::string name, payload, want;
  };
  const Case cases[] = {
      {"empty", "", "empty header payload"},
      {"one piece", "abc", "not enough header parts"},
      {"two pieces", "a\0"s, "not enough header parts"},
      {"no final NUL", "A\0B\0C"s, "headers must end with NUL"},
      {"odd items", "A\0B\0C\0"s, "odd number of header items"},
      {"empty name", "\0\0"s, "empty header name"},
      {"CR in name", "A\rB\0v\0"s, R"(invalid header name "A\rB")"},
      {"LF in name", "\nA\0v\0"s, R"(invalid header name "\nA")"},
      {"duplicate before odd item",
       "X\0"
       "1\0"
       "X\0"
       "2\0"
       "Y\0"s,
       R"(duplicate header "X")"},
      {"neither required", "A\0B\0"s, "missing CONTENT_LENGTH"},
      {"empty length",
       "CONTENT_LENGTH\0\0SCGI\0"
       "1\0"s,
       "missing CONTENT_LENGTH"},
      {"no SCGI",
       "CONTENT_LENGTH\0"
       "0\0"s,
       "missing or invalid SCGI"},
      {"SCGI 01",
       "CONTENT_LENGTH\0"
       "0\0SCGI\0"
       "01\0"s,
       "missing or invalid SCGI"},
      {"SCGI 2",
       "CONTENT_LENGTH\0"
       "0\0SCGI\0"
       "2\0"s,
       "missing or invalid SCGI"},
      {"SCGI empty",
       "CONTENT_LENGTH\0"
       "0\0SCGI\0\0"s,
       "missing or invalid SCGI"},
      {"scgi lower case",
       "CONTENT_LENGTH\0"
       "0\0scgi\0"
       "1\0"s,
       "missing or invalid SCGI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = scgi::parseSCGIHeaders(c.payload);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().msg, c.want);
  }
}

TEST(ParseSCGIHeaders, ValuesPassUnchanged) {
  const std::string payload =
      "SCGI\0"
      "1\0"
      "x name\0a\r\nb \x80\xff\0"
      "EMPTY\0\0"
      "CONTENT_LENGTH\0"
      "12\0"s;
  auto got = scgi::parseSCGIHeaders(payload);
  ASSERT_TRUE(got) << got.error().msg;
  const std::vector<scgi::Header> want = {
      {"CONTENT_LENGTH", "12"}, {"EMPTY", ""}, {"SCGI", "1"}, {"x name", "a\r\nb \x80\xff"}};
  EXPECT_EQ(std::vector<scgi::Header>(got->begin(), got->end()), want);
  EXPECT_TRUE(scgi::parseSCGIHeaders(kMinimal));
}

TEST(ParseContentLength, Table) {
  struct Case {
    std::string_view text;
    int64_t limit;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"5", 10, 5},
      {"+5", 10, 5},
      {"005", 10, 5},
      {"00000000000000000000005", 10, 5},
      {"-0", 10, 0},
      {"0", 0, 0},
      {"10", 10, 10},
      {"11", 10, {}},
      {"-5", 10, {}},
      {" 5", 10, {}},
      {"5 ", 10, {}},
      {"1_000", 5000, {}},
      {"0x10", 100, {}},
      {"", 10, {}},
      {"+", 10, {}},
      {"+-5", 10, {}},
      {"9223372036854775808", INT64_MAX, {}},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = scgi::parseContentLength(c.text, c.limit);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().msg, "invalid CONTENT_LENGTH");
    }
  }
}

}  // namespace
