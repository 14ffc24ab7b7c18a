#include "scgi/request.h"

#include <gtest/gtest.h>

#include "scgi/response.h"

using namespace qg;

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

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
  auto m = scgi::parseSCGIHeaders(
      "b\0"
      "2\0a\0"
      "1\0B\0"
      "0\0SCGI\0"
      "1\0CONTENT_LENGTH\0"
      "999\0ab\0\0\xC3\xA9\0e\0"s);
  ASSERT_TRUE(m) << m.error().msg;
  const scgi::Header scgi7[] = {{"SCGI", "7"}};
  auto got = scgi::buildSCGIRequest(*m, "xyz", scgi7);
  ASSERT_TRUE(got);
  const std::string block =
      "CONTENT_LENGTH\0"
      "3\0SCGI\0"
      "1\0B\0"
      "0\0a\0"
      "1\0ab\0\0b\0"
      "2\0\xC3\xA9\0e\0"s;
  EXPECT_EQ(*got, std::to_string(block.size()) + ":" + block + ",xyz");
  EXPECT_EQ(m->at("CONTENT_LENGTH"), "999");  // the given pairs are unchanged
}

TEST(BuildSCGIRequest, HeadMatchesRequest) {
  const scgi::Header m[] = {{"REQUEST_URI", "/RPC2"}};
  auto head = scgi::buildSCGIHead({}, 5, m);
  auto whole = scgi::buildSCGIRequest({}, "hello", m);
  ASSERT_TRUE(head && whole);
  EXPECT_EQ(*head + "hello", *whole);
}

TEST(BuildSCGIRequest, NulNamesFirstSortedOffender) {
  const scgi::Header m[] = {
      {"Z", "a\0b"sv}, {"M", "ok"}, {"K", "x\0"sv}, {"CONTENT_LENGTH", "\0"sv}};
  auto got = scgi::buildSCGIRequest({}, "", m);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().msg, R"(header contains NUL: "K")");
  const scgi::Header nulName[] = {{"N\0X"sv, "v"}};
  auto name = scgi::buildSCGIRequest({}, "", nulName);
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
