#include "scgi/request.h"

#include <gtest/gtest.h>

#include "scgi/response.h"

using namespace qg;

namespace {

using namespace std::string_literals;

TEST(BuildSCGIRequest, EmptyMapAndBody) {
  auto got = scgi::buildSCGIRequest({}, "");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            "24:CONTENT_LENGTH\0"
            "0\0SCGI\0"
            "1\0,"s);
  EXPECT_EQ(got->size(), 28u);
}

TEST(BuildSCGIRequest, LeadingPairsThenByteOrder) {
  const scgi::HeaderMap m = {
      {"b", "2"}, {"a", "1"},       {"B", "0"}, {"SCGI", "7"}, {"CONTENT_LENGTH", "999"},
      {"ab", ""}, {"\xC3\xA9", "e"}};
  auto got = scgi::buildSCGIRequest(m, "xyz");
  ASSERT_TRUE(got);
  const std::string block =
      "CONTENT_LENGTH\0"
      "3\0SCGI\0"
      "1\0B\0"
      "0\0a\0"
      "1\0ab\0\0b\0"
      "2\0\xC3\xA9\0e\0"s;
  EXPECT_EQ(*got, std::to_string(block.size()) + ":" + block + ",xyz");
  EXPECT_EQ(m.at("CONTENT_LENGTH"), "999");  // the given map is unchanged
}

TEST(BuildSCGIRequest, HeadMatchesRequest) {
  const scgi::HeaderMap m = {{"REQUEST_URI", "/RPC2"}};
  auto head = scgi::buildSCGIHead(m, 5);
  auto whole = scgi::buildSCGIRequest(m, "hello");
  ASSERT_TRUE(head && whole);
  EXPECT_EQ(*head + "hello", *whole);
}

TEST(BuildSCGIRequest, NulNamesFirstSortedOffender) {
  const scgi::HeaderMap m = {{"Z", "a\0b"s}, {"M", "ok"}, {"K", "x\0"s}, {"CONTENT_LENGTH", "\0"s}};
  auto got = scgi::buildSCGIRequest(m, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().msg, R"(header contains NUL: "K")");
  auto name = scgi::buildSCGIRequest({{"N\0X"s, "v"}}, "");
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().msg, R"(header contains NUL: "N\x00X")");
}

TEST(FormatSimpleResponse, Forbidden) {
  std::string got = scgi::formatSimpleResponse("403 Forbidden", "invalid token\n");
  EXPECT_EQ(got,
            "Status: 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 14\r\n\r\n"
            "invalid token\n");
  EXPECT_EQ(got.size(), 85u);
}

}  // namespace
