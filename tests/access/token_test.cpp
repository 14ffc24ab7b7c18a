/*
 * Tests taking the token out of a request URI and comparing secrets. Both tables use std::string
 * with the s suffix where a NUL is embedded, since a plain literal would be cut at that byte.
 */
#include "access/token.h"

#include <gtest/gtest.h>

using namespace qg;

namespace {

using namespace std::string_literals;

TEST(ExtractToken, Table) {
  struct Case {
    std::string uri;
    std::string want;  // the token, or the error
    bool ok;
  };
  // The query goes first and the trim follows, so "  /proxy/tok  ?x" still gives "tok", and
  // "?/proxy/tok" is left with nothing to match the prefix. The token is taken as written: "%74ok"
  // is not decoded and "#frag" stays. Line breaks are trimmed at the ends but refused inside.
  const Case cases[] = {
      {"/proxy/tok", "tok", true},
      {"/proxy/tok?", "tok", true},
      {"/proxy/tok?a=1&b=2", "tok", true},
      {"  /proxy/tok  ?x", "tok", true},
      {"\t/proxy/tok\r\n", "tok", true},
      {"/proxy/%74ok", "%74ok", true},
      {"/proxy/tok#frag", "tok#frag", true},
      {"/proxy/ tok", " tok", true},
      {"/proxy/tok/RPC2", "invalid token path", false},
      {"/proxy//tok", "invalid token path", false},
      {"/proxy/", "invalid token path", false},
      {"/proxy/?tok", "invalid token path", false},
      {"/proxy/t\0k"s, "invalid token path", false},
      {"/proxy/t\rk", "invalid token path", false},
      {"/proxy/t\nk", "invalid token path", false},
      {"/proxy", "uri must start with /proxy/", false},
      {"/other/tok", "uri must start with /proxy/", false},
      {"/PROXY/tok", "uri must start with /proxy/", false},
      {"", "uri must start with /proxy/", false},
      {"?/proxy/tok", "uri must start with /proxy/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.uri));
    auto got = access::extractToken(c.uri);
    ASSERT_EQ(bool(got), c.ok);
    // One column serves both outcomes, the line above having settled which applies.
    EXPECT_EQ(got ? std::string(*got) : got.error().msg, c.want);
  }
}

TEST(ConstantTimeEqual, Table) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // Checks results only, not timing. The pairs differ in the last byte, in length either way,
  // after a NUL, or in the top bit alone.
  const Case cases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreu", false},
      {"secret", "secre", false},
      {"secret", "secrets", false},
      {"a\0b"s, "a\0c"s, false},
      {"\xff", "\x7f", false},
  };
  for (const Case& c : cases) EXPECT_EQ(access::constantTimeEqual(c.a, c.b), c.want) << c.a;
}

}  // namespace
