// Real requests as nginx, lighttpd and Apache send them decode, parse and re-frame.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "scgi/headers.h"
#include "scgi/netstring.h"
#include "scgi/request.h"

using namespace qg;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Decoded {
  scgi::Headers headers;
  std::string body;
};

// Splits a request by the decoder's own count: what feed() took is the header netstring, and the
// rest must be as long as CONTENT_LENGTH says.
Decoded decodeRequest(const std::string& bytes) {
  scgi::NetstringDecoder d(65536);
  // One feed gets the whole file, and the decoder stops after the netstring's comma, so `used` is
  // also the offset of the body's first byte.
  size_t used = d.feed(bytes);
  EXPECT_EQ(d.state(), scgi::NetstringDecoder::State::Done);
  auto headers = scgi::parseSCGIHeaders(d.takePayload());
  EXPECT_TRUE(headers) << headers.error().msg;
  auto length = scgi::parseContentLength(headers->at("CONTENT_LENGTH"), 1 << 20);
  EXPECT_TRUE(length);
  EXPECT_EQ(bytes.size() - used, size_t(*length));  // nothing after the body
  return {std::move(*headers), bytes.substr(used)};
}

TEST(Fixtures, RealRequestsRoundTrip) {
  for (const char* server : {"nginx", "lighttpd", "apache"}) {
    for (const char* kind : {"get", "post"}) {
      std::string name = std::string(server) + "-" + kind;
      SCOPED_TRACE(name);
      std::string bytes = readFile(std::string(QG_FIXTURES_DIR) + "/" + name + ".scgi");
      // readFile() gives an empty string for a file it cannot open, so a missing fixture stops
      // here.
      ASSERT_FALSE(bytes.empty());
      Decoded in = decodeRequest(bytes);
      EXPECT_EQ(in.headers.at("SCGI"), "1");
      EXPECT_TRUE(in.headers.at("REQUEST_URI").starts_with("/proxy/interop-7f3c9a"));
      EXPECT_EQ(in.body.empty(), std::string(kind) == "get");

      auto rebuilt = scgi::buildSCGIRequest(in.headers, in.body);
      ASSERT_TRUE(rebuilt);
      // The colon ends the netstring's length, so a match right after it means CONTENT_LENGTH is
      // the first header.
      EXPECT_TRUE(rebuilt->find(":CONTENT_LENGTH") != std::string::npos);
      // The two requests are compared decoded, not byte for byte.
      Decoded out = decodeRequest(*rebuilt);
      EXPECT_EQ(out.headers, in.headers);
      EXPECT_EQ(out.body, in.body);
    }
  }
}

}  // namespace
