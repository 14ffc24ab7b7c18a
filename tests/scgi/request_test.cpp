/*
 * Pins down the exact bytes of SCGI requests and of a plain-text error response. Most tests parse
 * a NUL-separated block with parseSCGIHeaders, pass the result and some replacement pairs to the
 * builder, and compare the output with a netstring put together by hand. CONTENT_LENGTH and SCGI
 * lead with computed values, and the other pairs follow in byte order. The random test checks the
 * same merge against a std::map model.
 */
#include "scgi/request.h"

#include <map>
#include <random>

#include <gtest/gtest.h>

#include "base/quote.h"

#include "scgi/io/client.h"

using namespace qg;

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

TEST(BuildSCGIRequest, EmptyMapAndBody) {
  auto got = scgi::buildSCGIRequest({}, "");
  ASSERT_TRUE(got);
  // The literal is split after a NUL that precedes a digit, since "\00" would read as one octal
  // escape. The s suffix keeps the embedded NULs, where a plain literal would end at the first
  // one.
  EXPECT_EQ(*got,
            "24:CONTENT_LENGTH\0"
            "0\0SCGI\0"
            "1\0,"s);
  // The block is 15 + 2 + 5 + 2 = 24 bytes; "24:" and the closing comma bring it to 28.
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
  // The length is 3 for "xyz", not the parsed 999, and SCGI stays 1 although the replacement asks
  // for 7. Bytes compare as unsigned, so B (0x42) comes before a (0x61) and 0xC3 comes last.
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

TEST(BuildSCGIRequest, NulNamesFirstSortedOffender) {
  // K is reported because it sorts before Z, though Z is given first. CONTENT_LENGTH sorts earlier
  // still, but its given value is dropped for the computed one, so its NUL raises no error.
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

// The client's pairs with the replacements merged in: each in its place by name, a
// replaced one with the new value, an added one where it sorts.
TEST(BuildSCGIRequest, ReplacementsMergeInByName) {
  const std::string client =
      "CONTENT_LENGTH\0"
      "3\0SCGI\0"
      "1\0PATH\0p\0QUERY_STRING\0q=1\0"
      "REQUEST_URI\0/proxy/t\0Z\0z\0"s;
  struct Case {
    std::string name;
    std::vector<scgi::Header> replace;
    std::string want;  // after CONTENT_LENGTH and SCGI
  };
  const Case cases[] = {
      {"none", {}, "PATH\0p\0QUERY_STRING\0q=1\0REQUEST_URI\0/proxy/t\0Z\0z\0"s},
      {"replaced in place",
       {{"REQUEST_URI", "/RPC2"}, {"QUERY_STRING", ""}},
       "PATH\0p\0QUERY_STRING\0\0REQUEST_URI\0/RPC2\0Z\0z\0"s},
      {"added after a prefix of it",
       {{"PATH_INFO", ""}},
       "PATH\0p\0PATH_INFO\0\0QUERY_STRING\0q=1\0REQUEST_URI\0/proxy/t\0Z\0z\0"s},
      {"added before a name it prefixes",
       {{"PAT", "x"}},
       "PAT\0x\0PATH\0p\0QUERY_STRING\0q=1\0REQUEST_URI\0/proxy/t\0Z\0z\0"s},
      {"added first and last",
       {{"\xC3\xA9", "e"}, {"A", "a"}},
       "A\0a\0PATH\0p\0QUERY_STRING\0q=1\0REQUEST_URI\0/proxy/t\0Z\0z\0\xC3\xA9\0e\0"s},
      {"the last of a repeated name",
       {{"Z", "1"}, {"Z", "2"}, {"Y", "1"}, {"Y", "2"}},
       "PATH\0p\0QUERY_STRING\0q=1\0REQUEST_URI\0/proxy/t\0Y\0"
       "2\0Z\0"
       "2\0"s},
      {"leading names stay as they are",
       {{"SCGI", "2"}, {"CONTENT_LENGTH", "9"}},
       "PATH\0p\0QUERY_STRING\0q=1\0REQUEST_URI\0/proxy/t\0Z\0z\0"s},
  };
  auto headers = scgi::parseSCGIHeaders(client);
  ASSERT_TRUE(headers) << headers.error().msg;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = scgi::buildSCGIRequest(*headers, "xyz", c.replace);
    ASSERT_TRUE(got) << got.error().msg;
    const std::string block =
        "CONTENT_LENGTH\0"
        "3\0SCGI\0"
        "1\0"s +
        c.want;
    EXPECT_EQ(*got, std::to_string(block.size()) + ":" + block + ",xyz");
  }
}

// The forwarded bytes are those of a map of copies with the replacements assigned,
// for random blocks and replacements drawn from names that prefix each other.
TEST(BuildSCGIRequest, AgreesWithAMapOfCopies) {
  // "\x7f" and "\xff" sit either side of the sign bit, so a signed char comparison would order
  // them wrongly.
  const std::string names[] = {"A", "AB", "ABC", "B", "SCGI", "CONTENT_LENGTH", "\x7f", "\xff"};
  const std::string values[] = {"", "1", "v", "\x80\xff"};
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int n = 0; n < 5000; ++n) {
    std::map<std::string, std::string> model = {{"CONTENT_LENGTH", "5"}, {"SCGI", "1"}};
    for (size_t k = rng() % 8; k > 0; --k)
      model.try_emplace(names[rng() % std::size(names)], values[rng() % std::size(values)]);
    std::string block;
    for (const auto& [name, value] : model) scgi::writePair(block, name, value);
    std::vector<scgi::Header> replace;  // a few, ordered on the stack, or more than that
    for (size_t k = rng() % 13; k > 0; --k) {
      const std::string& name = names[rng() % std::size(names)];
      const std::string& value = values[rng() % std::size(values)];
      replace.push_back({name, value});
      // Assignment makes the last of a repeated name win, as the builder must.
      model[name] = value;
    }
    SCOPED_TRACE(base::quote(block));
    std::string want;
    // The length is the 2 passed to buildSCGIHead, whatever the block or replacements say.
    scgi::writePair(want, "CONTENT_LENGTH", "2");
    scgi::writePair(want, "SCGI", "1");
    for (const auto& [name, value] : model)
      if (name != "CONTENT_LENGTH" && name != "SCGI") scgi::writePair(want, name, value);
    auto headers = scgi::parseSCGIHeaders(block);
    ASSERT_TRUE(headers) << headers.error().msg;
    auto got = scgi::buildSCGIHead(*headers, 2, replace);
    ASSERT_TRUE(got) << got.error().msg;
    ASSERT_EQ(*got, std::to_string(want.size()) + ":" + want + ",");
  }
}

TEST(FormatSimpleResponse, Forbidden) {
  std::string got = scgi::formatSimpleResponse("403 Forbidden", "invalid token\n");
  EXPECT_EQ(got,
            "Status: 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 14\r\n\r\n"
            "invalid token\n");
  // The head is 23 + 26 + 20 + 2 = 71 bytes and the body 14, its newline included.
  EXPECT_EQ(got.size(), 85u);
}

}  // namespace
