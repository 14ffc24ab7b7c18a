/*
 * Runs the netstring decoder over good, malformed and cut-off inputs, checking the payload or
 * exact error text and how many bytes were taken. The table goes through decode(), which feeds a
 * string until the decoder is done, has failed or has no input left, and folds the three endings
 * into one Outcome. The last test drives the decoder by hand, mixing feed() with direct writes
 * into its buffer.
 */
#include "scgi/netstring.h"

#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

using namespace qg;

namespace {

using scgi::NetstringDecoder;
using State = NetstringDecoder::State;

struct Outcome {
  std::optional<std::string> payload;  // set when decoded
  std::string error;                   // set when not
  size_t used = 0;                     // bytes consumed from the input
};

// Feeds the input in pieces of `step` bytes; an input that runs out means the stream
// ended there.
Outcome decode(std::string_view in, int64_t limit, size_t step = 1) {
  NetstringDecoder d(limit);
  Outcome out;
  while (d.state() != State::Done && d.state() != State::Failed) {
    // Checked after the state, so an input whose last byte completes the netstring counts as
    // decoded, not as cut off.
    if (out.used == in.size()) {
      out.error = d.endOfStream().msg;
      return out;
    }
    // feed() may take less than it is offered: with "3:abc,trailing body" in one piece it takes 6,
    // and the loop ends there.
    out.used += d.feed(in.substr(out.used, step));
  }
  if (d.state() == State::Failed) {
    out.error = d.error().msg;
  } else {
    out.payload = std::string(d.takePayload().view());
  }
  return out;
}

std::string block47() {
  return std::string(47, 'x');
}

TEST(Netstring, Table) {
  struct Case {
    std::string name;
    std::string in;
    int64_t limit;
    std::string want;  // payload, or the error when wantError
    bool wantError;
    size_t used;  // bytes consumed; 0 means all of `in`
  };
  // Leading zeros count as digits: 11 pass, the twelfth fails before a colon is seen. A length
  // over the limit fails at the colon, 2 bytes into "6:abcdef,", before payload is read. A cut is
  // "unexpected EOF" only inside the payload; before its first byte or after its last it is plain
  // "EOF".
  const Case cases[] = {
      {"empty payload", "0:,", 100, "", false, 0},
      {"simple", "3:abc,", 100, "abc", false, 0},
      {"leading zeros, 11 digits", "00000000047:" + block47() + ",", 100, block47(), false, 0},
      {"12 digits", "000000000047:" + block47() + ",", 100, "netstring length too long", true, 12},
      {"12 zeros", "000000000000", 100, "netstring length too long", true, 12},
      {"colon first", ":abc,", 100, "empty netstring length", true, 1},
      {"letter", "12a", 100, "invalid netstring length byte: 'a'", true, 3},
      {"plus", "+5:", 100, "invalid netstring length byte: '+'", true, 1},
      {"minus", "1-", 100, "invalid netstring length byte: '-'", true, 2},
      {"space", " 5:", 100, "invalid netstring length byte: ' '", true, 1},
      {"NUL", std::string("\0", 1), 100, R"(invalid netstring length byte: '\x00')", true, 1},
      {"LF", "\n", 100, R"(invalid netstring length byte: '\n')", true, 1},
      {"quote", "'", 100, R"(invalid netstring length byte: '\'')", true, 1},
      {"0x80", "\x80", 100, R"(invalid netstring length byte: '\u0080')", true, 1},
      {"0xE9", "\xE9", 100, "invalid netstring length byte: '\xC3\xA9'", true, 1},
      {"at limit", "5:abcde,", 5, "abcde", false, 0},
      {"over limit", "6:abcdef,", 5, "netstring payload too large", true, 2},
      {"semicolon", "3:abc;", 100, "missing netstring trailer comma", true, 0},
      {"nothing sent", "", 100, "EOF", true, 0},
      {"closed in length", "12", 100, "EOF", true, 0},
      {"closed after colon", "5:", 100, "EOF", true, 0},
      {"closed in payload", "5:ab", 100, "unexpected EOF", true, 0},
      {"closed before comma", "5:abcde", 100, "EOF", true, 0},
      {"stops after comma", "3:abc,trailing body", 100, "abc", false, 6},
  };
  for (const Case& c : cases) {
    // Byte by byte, then in one piece, as 4096 exceeds every input here.
    for (size_t step : {size_t(1), size_t(4096)}) {
      SCOPED_TRACE(c.name + " step " + std::to_string(step));
      Outcome got = decode(c.in, c.limit, step);
      if (c.wantError) {
        EXPECT_FALSE(got.payload);
        EXPECT_EQ(got.error, c.want);
      } else {
        ASSERT_TRUE(got.payload) << got.error;
        EXPECT_EQ(*got.payload, c.want);
      }
      EXPECT_EQ(got.used, c.used ? c.used : c.in.size());
    }
  }
}

// A driver may read the payload straight into room() instead of feeding it.
TEST(Netstring, PayloadReadIntoRoom) {
  NetstringDecoder d(100);
  EXPECT_EQ(d.feed("5:"), 2u);
  ASSERT_EQ(d.state(), State::Payload);
  auto room = d.room();
  ASSERT_EQ(room.size(), 5u);
  std::memcpy(room.data(), "hel", 3);
  // Reports 3 of the 5 bytes as written, leaving 2 to come.
  d.filled(3);
  // Asking for the end-of-stream error leaves the decoder usable: the next feed completes the
  // payload.
  EXPECT_EQ(d.endOfStream().msg, "unexpected EOF");
  EXPECT_EQ(d.feed("lo,"), 3u);
  ASSERT_EQ(d.state(), State::Done);
  EXPECT_EQ(d.takePayload().view(), "hello");
}

}  // namespace
