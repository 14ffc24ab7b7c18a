#include "scgi/headers.h"

#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "base/quote.h"

using namespace qg;

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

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

// Of several duplicates, the one named is the first whose second occurrence comes
// first on the wire; a bad pair ends the search, a duplicate before it still wins.
TEST(ParseSCGIHeaders, WhichDuplicate) {
  struct Case {
    std::string name, pairs, want;
  };
  const Case cases[] = {
      {"second occurrences in order",
       "A\0"
       "1\0B\0"
       "2\0A\0"
       "3\0B\0"
       "4\0"s,
       "A"},
      {"the later name repeats first",
       "B\0"
       "1\0A\0"
       "2\0B\0"
       "3\0A\0"
       "4\0"s,
       "B"},
      {"three times", "Z\0\0Y\0\0Z\0\0Y\0\0Z\0\0"s, "Z"},
      {"a prefix is another name", "AB\0\0A\0\0ABC\0\0A\0\0AB\0\0"s, "A"},
      {"high bytes", "\xff\0\0\x7f\0\0\x80\0\0\x7f\0\0"s, "\x7f"},
      {"a required name",
       "CONTENT_LENGTH\0"
       "1\0SCGI\0"
       "1\0CONTENT_LENGTH\0"
       "2\0"s,
       "CONTENT_LENGTH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = scgi::parseSCGIHeaders(c.pairs);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().msg, "duplicate header " + base::quote(c.want));
  }
  const std::pair<std::string, std::string> order[] = {
      {"A\0"
       "1\0A\0"
       "2\0\0x\0"s,
       R"(duplicate header "A")"},
      {"A\0"
       "1\0\0x\0A\0"
       "2\0"s,
       "empty header name"},
      {"A\0"
       "1\0A\r\0x\0A\0"
       "2\0"s,
       R"(invalid header name "A\r")"},
      {"B\0"
       "1\0A\0"
       "1\0A\0"
       "1\0B\0"s,
       R"(duplicate header "A")"},
      {"B\0"
       "1\0A\0"
       "1\0B\0"
       "1\0A\0"s,
       R"(duplicate header "B")"},
  };
  for (const auto& [pairs, want] : order) {
    SCOPED_TRACE(want);
    auto got = scgi::parseSCGIHeaders(pairs);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().msg, want);
  }
}

TEST(Headers, Find) {
  auto h = scgi::parseSCGIHeaders(
      "SCGI\0"
      "1\0A\0"
      "a\0AB\0\0ABC\0"
      "abc\0\xC3\xA9\0"
      "e\0CONTENT_LENGTH\0"
      "0\0"s);
  ASSERT_TRUE(h) << h.error().msg;
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"A", "a"}, {"AB", ""}, {"ABC", "abc"}, {"\xC3\xA9", "e"}, {"SCGI", "1"},
      {"", {}},   {"a", {}},  {"ABCD", {}},   {"\xC3", {}},      {"A\0"sv, {}},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(base::quote(name));
    EXPECT_EQ(h->find(name), want);
    EXPECT_EQ(h->at(name), want.value_or(""));
  }
  EXPECT_EQ(h->size(), 6u);
}

// The parsing as a map of copies does it, pair by pair: the same result and message
// for blocks of a few pieces drawn from names that repeat and prefix each other.
base::Result<std::map<std::string, std::string>> mapModel(std::string_view payload) {
  if (payload.empty()) return base::fail("empty header payload");
  size_t nuls = size_t(std::count(payload.begin(), payload.end(), '\0'));
  if (nuls < 2) return base::fail("not enough header parts");
  if (payload.back() != '\0') return base::fail("headers must end with NUL");
  std::map<std::string, std::string> map;
  auto next = [&payload] {
    size_t end = payload.find('\0');
    std::string_view piece = payload.substr(0, end);
    payload.remove_prefix(end + 1);
    return piece;
  };
  for (size_t i = 0; i < nuls; i += 2) {
    if (i + 1 >= nuls) return base::fail("odd number of header items");
    std::string_view name = next(), value = next();
    if (name.empty()) return base::fail("empty header name");
    if (name.find_first_of("\r\n") != std::string_view::npos)
      return base::fail("invalid header name " + base::quote(name));
    if (!map.try_emplace(std::string(name), value).second)
      return base::fail("duplicate header " + base::quote(name));
  }
  if (map["CONTENT_LENGTH"].empty()) return base::fail("missing CONTENT_LENGTH");
  if (map["SCGI"] != "1") return base::fail("missing or invalid SCGI");
  return map;
}

// Hashes that place names badly, each in its own way; the result must not tell.
uint64_t fnv(std::string_view name) {
  uint64_t h = 14695981039346656037u;
  for (char c : name) h = (h ^ uint8_t(c)) * 1099511628211u;
  return h;
}
const std::pair<const char*, scgi::NameHash> kHashes[] = {
    {"seeded", scgi::seededNameHash},
    // Every name in one first slot, and one tag: a run of full comparisons, until the
    // table gives way to sorting.
    {"constant", [](std::string_view) -> uint64_t { return 0; }},
    // One first slot, tags that differ: names told apart by their tags alone.
    {"one slot", [](std::string_view n) -> uint64_t { return fnv(n) << 32; }},
    // Slots of their own, one tag: every match of a slot is a comparison.
    {"one tag", [](std::string_view n) -> uint64_t { return fnv(n) & 0xffffffff; }},
    {"first byte", [](std::string_view n) -> uint64_t { return n.empty() ? 0 : uint8_t(n[0]); }},
    {"length", [](std::string_view n) -> uint64_t { return n.size(); }},
};

// The block parsed with every hash agrees with the model: the same message, or the
// same pairs in the same order, each found by its name, and nothing else found.
void expectAgreesWhateverTheHash(const std::string& payload,
                                 const std::vector<std::string>& absent = {}) {
  auto want = mapModel(payload);
  for (const auto& [hashName, hash] : kHashes) {
    SCOPED_TRACE(hashName);
    base::Bytes copy = base::Bytes::mappedIfLarge(payload.size());
    if (!payload.empty()) std::memcpy(copy.data(), payload.data(), payload.size());
    auto got = scgi::parseSCGIHeaders(std::move(copy), hash);
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? "" : got.error().msg);
    if (!got) {
      ASSERT_EQ(got.error().msg, want.error().msg);
      continue;
    }
    EXPECT_EQ(got->size(), want->size());
    // Found before the pairs are ordered, and after.
    for (int ordered = 0; ordered < 2; ++ordered) {
      SCOPED_TRACE(ordered ? "after ordering" : "before ordering");
      for (const auto& [name, value] : *want) ASSERT_EQ(got->find(name), value) << name;
      for (const auto& name : absent) ASSERT_EQ(got->find(name), std::nullopt) << name;
      std::vector<scgi::Header> wantPairs;
      for (const auto& [name, value] : *want) wantPairs.push_back({name, value});
      ASSERT_EQ(std::vector<scgi::Header>(got->begin(), got->end()), wantPairs);
    }
  }
}

TEST(ParseSCGIHeaders, AgreesWithAMapOfCopies) {
  const std::string pieces[] = {"", "A", "AB", "B", "A\r", "1", "SCGI", "CONTENT_LENGTH", "\xff"};
  std::mt19937 rng(7);
  size_t parsed = 0;
  for (int n = 0; n < 5000; ++n) {
    std::string payload = rng() % 2 ? "CONTENT_LENGTH\0"
                                      "1\0SCGI\0"
                                      "1\0"s
                                    : "";
    for (size_t k = rng() % 12; k > 0; --k) payload += pieces[rng() % std::size(pieces)] + '\0';
    if (rng() % 8 == 0) payload += pieces[rng() % std::size(pieces)];
    SCOPED_TRACE(base::quote(payload));
    expectAgreesWhateverTheHash(payload, {"", "C", "ABC", "A\0"s, "SCGI\0"s});
    parsed += mapModel(payload).has_value();
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(parsed, 100u);  // the draw reaches blocks that parse, too
}

// Blocks of many pairs, where a hash that places names badly runs out of steps and the
// names are sorted instead, and where a table is large enough to hold offsets of many
// bits: the duplicate named, the fault, the pairs and their order stay the same.
TEST(ParseSCGIHeaders, ManyPairsWhateverTheHash) {
  const std::string required =
      "CONTENT_LENGTH\0"
      "7\0SCGI\0"
      "1\0"s;
  auto tiny = [](size_t from, size_t count, const std::string& value) {
    std::string out;
    for (size_t i = from; i < from + count; ++i)
      out += "n" + std::to_string(i * 7919 % 100003) + '\0' + value + '\0';
    return out;
  };
  struct Case {
    std::string name, payload;
  };
  const Case cases[] = {
      {"unique, empty values", required + tiny(0, 3000, "")},
      {"unique, values", required + tiny(0, 3000, "v")},
      {"a long name among them", required + tiny(0, 1000, "") + std::string(5000, 'L') + "\0x\0"s},
      {"the last repeats the first", required + tiny(0, 3000, "") + tiny(0, 1, "again")},
      {"two repeat, the later name first",
       required + tiny(0, 2000, "") + tiny(1500, 1, "") + tiny(3, 1, "")},
      {"a repeat, then a bad pair", required + tiny(0, 2000, "") + tiny(5, 1, "") + "\0\0"s},
      {"a bad pair, then a repeat", required + tiny(0, 2000, "") + "A\r\0\0"s + tiny(5, 1, "")},
      {"a repeat, then an odd item", required + tiny(0, 2000, "") + tiny(9, 1, "") + "x\0"s},
      {"the required ones repeat", required + tiny(0, 2000, "") + required},
      {"no SCGI", tiny(0, 2000, "") + "CONTENT_LENGTH\0001\0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectAgreesWhateverTheHash(c.payload, {"n", "n1", "n100003", "CONTENT", "SCGI1"});
    if (HasFatalFailure()) return;
  }
}

// A range may be taken end first; either end orders the pairs.
TEST(Headers, EitherEndOrdersThePairs) {
  for (bool endFirst : {false, true}) {
    auto h = scgi::parseSCGIHeaders(kMinimal + "B\0b\0A\0a\0"s);
    ASSERT_TRUE(h);
    scgi::Headers::Iterator b, e;
    if (endFirst) {
      e = h->end();
      b = h->begin();
    } else {
      b = h->begin();
      e = h->end();
    }
    EXPECT_EQ(std::distance(b, e), 4);
    EXPECT_EQ((*b).name, "A");
  }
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
