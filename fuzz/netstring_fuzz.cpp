// The netstring decoder: fed whole or in pieces of any size, it ends in the same state
// with the same payload, never takes bytes after the trailer, and respects its limit.
#include <string>
#include <string_view>

#include "check.h"
#include "scgi/netstring.h"

using qg::scgi::NetstringDecoder;

namespace {

struct Outcome {
  NetstringDecoder::State state;
  size_t used;
  std::string payload, error;
};

// Feeds `in` in pieces whose sizes come from `cuts`; the payload part goes through
// room()/filled() as the socket driver does when the decoder wants payload.
Outcome run(std::string_view in, std::string_view cuts, int64_t limit) {
  NetstringDecoder d(limit);
  size_t used = 0, k = 0;
  while (used < in.size() && d.state() != NetstringDecoder::State::Done &&
         d.state() != NetstringDecoder::State::Failed) {
    size_t piece = cuts.empty() ? in.size() : 1 + size_t(uint8_t(cuts[k++ % cuts.size()])) % 64;
    piece = std::min(piece, in.size() - used);
    if (d.state() == NetstringDecoder::State::Payload && (k & 1)) {
      auto room = d.room();
      size_t n = std::min(piece, room.size());
      std::copy_n(in.data() + used, n, room.data());
      d.filled(n);
      used += n;
    } else {
      size_t n = d.feed(in.substr(used, piece));
      FUZZ_CHECK(n <= piece);
      used += n;
      if (n == 0)
        FUZZ_CHECK(d.state() == NetstringDecoder::State::Done ||
                   d.state() == NetstringDecoder::State::Failed);
    }
  }
  Outcome o{d.state(), used, "", ""};
  if (d.state() == NetstringDecoder::State::Done) o.payload = std::string(d.takePayload().view());
  if (d.state() == NetstringDecoder::State::Failed) o.error = d.error().msg;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int64_t limit = int64_t(data[0]) * 16;
  const size_t ncuts = data[1] % 8;
  if (size < 2 + ncuts) return 0;
  std::string_view cuts(reinterpret_cast<const char*>(data) + 2, ncuts);
  std::string_view in(reinterpret_cast<const char*>(data) + 2 + ncuts, size - 2 - ncuts);

  Outcome whole = run(in, "", limit);
  Outcome pieces = run(in, cuts, limit);
  FUZZ_CHECK(whole.state == pieces.state);
  FUZZ_CHECK(whole.payload == pieces.payload);
  FUZZ_CHECK(whole.error == pieces.error);
  if (whole.state == NetstringDecoder::State::Done) {
    FUZZ_CHECK(whole.used == pieces.used);
    FUZZ_CHECK(int64_t(whole.payload.size()) <= limit);
    // What was used is exactly the netstring of the payload.
    FUZZ_CHECK(in.substr(0, whole.used).ends_with(",") &&
               in.substr(0, whole.used).find(':') != std::string_view::npos);
    std::string_view digits = in.substr(0, in.find(':'));
    FUZZ_CHECK(std::stoull(std::string(digits)) == whole.payload.size());
    FUZZ_CHECK(in.substr(digits.size() + 1, whole.payload.size()) == whole.payload);
  }
  return 0;
}
