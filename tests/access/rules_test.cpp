#include "access/rules.h"

#include <gtest/gtest.h>

using namespace qg;

namespace {

TEST(ParseAllowRules, Errors) {
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"", "empty allow rule"},
      {"   ", "empty allow rule"},
      {"127.0.0.1,", "empty allow rule"},
      {"127.0.0.1,,10.0.0.1", "empty allow rule"},
      {",127.0.0.1", "empty allow rule"},
      {"localhost", "invalid IP: localhost"},
      {" 010.0.0.1 ", "invalid IP: 010.0.0.1"},
      {"10.1", "invalid IP: 10.1"},
      {"fe80::1%eth0", "invalid IP: fe80::1%eth0"},
      {"10.0.0.1, bad", "invalid IP: bad"},
      {"bad, also bad/8", "invalid IP: bad"},  // the first error wins
      {"10.0.0.0/33", "invalid CIDR address: 10.0.0.0/33"},
      {"::/129", "invalid CIDR address: ::/129"},
      {"10.0.0.0/+8", "invalid CIDR address: 10.0.0.0/+8"},
      {"10.0.0.0/ 8", "invalid CIDR address: 10.0.0.0/ 8"},
      {"10.0.0.0 /8", "invalid CIDR address: 10.0.0.0 /8"},
      {"10.0.0.0/8/9", "invalid CIDR address: 10.0.0.0/8/9"},
      {"10.0.0.0/", "invalid CIDR address: 10.0.0.0/"},
      {"/8", "invalid CIDR address: /8"},
      {"host/8", "invalid CIDR address: host/8"},
      {"::ffff:10.0.0.0/129", "invalid CIDR address: ::ffff:10.0.0.0/129"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = access::parseAllowRules(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().msg, c.want);
  }
}

TEST(AllowRules, Matching) {
  struct Case {
    std::string_view rules;
    std::vector<std::string_view> admitted, refused;
  };
  const Case cases[] = {
      {"127.0.0.1", {"127.0.0.1", "::ffff:127.0.0.1"}, {"127.0.0.2", "::1"}},
      {"10.0.0.0/8, 192.168.1.5", {"10.200.3.4", "192.168.1.5"}, {"192.168.1.6", "11.0.0.0"}},
      {"10.1.2.3/8", {"10.0.0.0", "10.255.255.255"}, {"11.0.0.0"}},
      {"10.0.0.0/08", {"10.9.9.9"}, {"9.9.9.9"}},
      {"10.0.0.1/32", {"10.0.0.1"}, {"10.0.0.2"}},
      {"*", {"1.2.3.4", "::1", "fe80::1"}, {}},
      {"::/0", {"1.2.3.4", "::1"}, {}},
      {"0.0.0.0/0", {"1.2.3.4", "::1"}, {}},
      {"::/1", {"::1", "7fff::"}, {"1.2.3.4", "8000::"}},
      {"0.0.0.0/00", {"1.2.3.4"}, {"::1"}},
      {"0.0.0.1/0", {"255.1.2.3"}, {"::1"}},
      {"::0/0", {"::1", "ffff::"}, {"1.2.3.4"}},
      {"0::/0", {"::1"}, {"1.2.3.4"}},
      {"::ffff:10.0.0.1", {"10.0.0.1"}, {"10.0.0.2"}},
      {"::ffff:10.0.0.0/104", {"10.0.0.0", "10.255.0.1"}, {"11.0.0.1", "::1"}},
      {"::ffff:0:0/96", {"1.2.3.4", "255.255.255.255"}, {"::1", "::"}},
      {"::ffff:10.0.0.0/8", {"::1", "::"}, {"10.0.0.1", "1.2.3.4"}},
      {"2001:db8::/32", {"2001:db8::1", "2001:db8:ffff::"}, {"2001:db9::", "1.2.3.4"}},
      {"2001:db8::ff/127", {"2001:db8::fe", "2001:db8::ff"}, {"2001:db8::fd"}},
      {"::1", {"::1"}, {"127.0.0.1", "::2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    auto rules = access::parseAllowRules(c.rules);
    ASSERT_TRUE(rules) << rules.error().msg;
    for (std::string_view a : c.admitted) EXPECT_TRUE(rules->Allows(base::parseIP(a))) << a;
    for (std::string_view r : c.refused) EXPECT_FALSE(rules->Allows(base::parseIP(r))) << r;
    EXPECT_FALSE(rules->Allows(std::nullopt));  // a host that did not parse, "*" included
  }
}

TEST(AllowRules, EmptyListAllowsNothing) {
  EXPECT_FALSE(access::AllowRules{}.Allows(base::parseIP("127.0.0.1")));
}

}  // namespace
