// The header block: what parses has CONTENT_LENGTH and SCGI "1", names free of CR and
// LF; building it again and parsing that gives the same map, in the upstream's order.
// Names placed by hashes that collide all the time, or often, give the same result as
// the seeded one: the same message, or the same pairs.
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "scgi/headers.h"
#include "scgi/netstring.h"
#include "scgi/request.h"

using namespace qg::scgi;

namespace {

uint64_t constantHash(std::string_view) {
  return 0;
}
uint64_t firstByteHash(std::string_view name) {
  return name.empty() ? 0 : uint8_t(name[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view block(reinterpret_cast<const char*>(data), size);
  auto map = parseSCGIHeaders(block);
  for (NameHash hash : {constantHash, firstByteHash}) {
    qg::base::Bytes copy = qg::base::Bytes::mappedIfLarge(size);
    if (size > 0) std::memcpy(copy.data(), data, size);
    auto other = parseSCGIHeaders(std::move(copy), hash);
    FUZZ_CHECK(other.has_value() == map.has_value());
    if (!map) {
      FUZZ_CHECK(other.error().msg == map.error().msg);
      continue;
    }
    FUZZ_CHECK(other->size() == map->size());
    for (Header h : *map) FUZZ_CHECK(other->find(h.name) == h.value);
    FUZZ_CHECK(*other == *map);
  }
  if (!map) {
    FUZZ_CHECK(!map.error().msg.empty());
    return 0;
  }
  FUZZ_CHECK(!map->at("CONTENT_LENGTH").empty());
  FUZZ_CHECK(map->at("SCGI") == "1");
  for (auto [name, value] : *map) {
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(name.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    FUZZ_CHECK(value.find('\0') == std::string::npos);
  }

  const std::string body = "body";
  auto built = buildSCGIRequest(*map, body);
  FUZZ_CHECK(built.has_value());  // parsed values never hold NUL
  NetstringDecoder dec(1 << 30);
  size_t used = dec.feed(*built);
  FUZZ_CHECK(dec.state() == NetstringDecoder::State::Done);
  FUZZ_CHECK(std::string_view(*built).substr(used) == body);
  std::string payload(dec.takePayload().view());
  auto again = parseSCGIHeaders(payload);
  FUZZ_CHECK(again.has_value());
  // The same pairs, CONTENT_LENGTH now the body's.
  const std::string length = std::to_string(body.size());
  FUZZ_CHECK(again->size() == map->size());
  for (auto a = again->begin(), m = map->begin(); a != again->end(); ++a, ++m) {
    Header want = *m;
    if (want.name == "CONTENT_LENGTH") want.value = length;
    FUZZ_CHECK(*a == want);
  }
  // CONTENT_LENGTH first, SCGI second, then the rest in ascending byte order.
  FUZZ_CHECK(
      payload.starts_with(std::string("CONTENT_LENGTH\0"
                                      "4\0"
                                      "SCGI\0"
                                      "1\0",
                                      24)));
  std::string prev;
  size_t at = 24;
  while (at < payload.size()) {
    std::string name = payload.substr(at, payload.find('\0', at) - at);
    at += name.size() + 1;
    at = payload.find('\0', at) + 1;
    FUZZ_CHECK(prev.empty() || prev < name);
    prev = name;
  }
  return 0;
}
