#include "base/ip.h"

#include <gtest/gtest.h>

using namespace qg;

namespace {

base::IP v6(std::initializer_list<uint8_t> bytes) {
  base::IP ip{};
  std::copy(bytes.begin(), bytes.end(), ip.begin());
  return ip;
}

base::IP mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d});
}

TEST(ParseIP, Accepted) {
  struct Case {
    std::string_view text;
    base::IP want;
  };
  const Case cases[] = {
      {"0.0.0.0", mapped(0, 0, 0, 0)},
      {"10.0.0.1", mapped(10, 0, 0, 1)},
      {"255.255.255.255", mapped(255, 255, 255, 255)},
      {"::ffff:10.0.0.1", mapped(10, 0, 0, 1)},
      {"::ffff:a00:1", mapped(10, 0, 0, 1)},
      {"::FFFF:A00:1", mapped(10, 0, 0, 1)},
      {"::", v6({})},
      {"::1", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"1::", v6({0, 1})},
      {"fe80::1:2", v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2})},
      {"1:2:3:4:5:6:7:8", v6({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8})},
      {"1:2:3:4:5:6::8", v6({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 0, 0, 8})},
      {"0001:2:3:4:5:6:1.2.3.4", v6({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4})},
      {"::1.2.3.4", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = base::parseIP(c.text);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseIP, Refused) {
  for (std::string_view text : {"",
                                "010.0.0.1",
                                "10.1",
                                "10.0.0",
                                "10.0.0.1.",
                                "1.2.3.4.5",
                                "256.0.0.1",
                                "1.2.3.-4",
                                " 10.0.0.1",
                                "10.0.0.1 ",
                                "localhost",
                                "[::1]",
                                "::1%eth0",
                                "fe80::1%1",
                                "10.0.0.1:80",
                                ":",
                                ":::",
                                "1:",
                                ":1",
                                "1::2::3",
                                "1:2:3:4:5:6:7:8:9",
                                "1:2:3:4:5:6:7::8",
                                "1:2:3:4::5:6:7:8",
                                "12345::",
                                "g::",
                                "1:2:3:4:5:6:7:1.2.3.4",
                                "::1.2.3",
                                "::01.2.3.4",
                                "1.2.3.4::",
                                "::ffff:1.2.3.4:5",
                                "1:2:3:4:5:6:7"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base::parseIP(text));
  }
}

}  // namespace
