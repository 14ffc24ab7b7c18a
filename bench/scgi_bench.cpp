// The request path's pure work, per request: decode the netstring, parse the header
// block and CONTENT_LENGTH, take the token out, rewrite the URIs, build the forwarded
// head. Run: build/release/bench/scgi-bench
#include <string>

#include <benchmark/benchmark.h>

#include "access/token.h"
#include "scgi/headers.h"
#include "scgi/netstring.h"
#include "scgi/request.h"

using namespace qg;

namespace {

std::string netstring(const std::string& block) {
  return std::to_string(block.size()) + ":" + block + ",";
}

// About thirty headers, as a web server sends them for a browser's POST.
std::string realisticRequest(size_t bodyLength) {
  std::string h;
  auto add = [&](const std::string& n, const std::string& v) { scgi::writePair(h, n, v); };
  add("CONTENT_LENGTH", std::to_string(bodyLength));
  add("SCGI", "1");
  add("REQUEST_METHOD", "POST");
  add("REQUEST_URI", "/proxy/0f4c2a9e7b1d4e8f?ref=home");
  add("DOCUMENT_URI", "/proxy/0f4c2a9e7b1d4e8f");
  add("SCRIPT_NAME", "/proxy/0f4c2a9e7b1d4e8f");
  add("QUERY_STRING", "ref=home");
  add("CONTENT_TYPE", "application/x-www-form-urlencoded");
  add("DOCUMENT_ROOT", "/var/www/html");
  add("SERVER_PROTOCOL", "HTTP/1.1");
  add("REQUEST_SCHEME", "https");
  add("HTTPS", "on");
  add("GATEWAY_INTERFACE", "CGI/1.1");
  add("SERVER_SOFTWARE", "nginx/1.22.1");
  add("REMOTE_ADDR", "203.0.113.45");
  add("REMOTE_PORT", "51544");
  add("SERVER_ADDR", "198.51.100.10");
  add("SERVER_PORT", "443");
  add("SERVER_NAME", "app.example.org");
  add("HTTP_HOST", "app.example.org");
  add("HTTP_USER_AGENT", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0");
  add("HTTP_ACCEPT", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  add("HTTP_ACCEPT_LANGUAGE", "en-GB,en;q=0.7,de;q=0.3");
  add("HTTP_ACCEPT_ENCODING", "gzip, deflate, br");
  add("HTTP_REFERER", "https://app.example.org/home");
  add("HTTP_ORIGIN", "https://app.example.org");
  add("HTTP_COOKIE", "session=3b1f0c9a8e7d6c5b4a39281706f5e4d3; theme=dark; lang=en");
  add("HTTP_CONTENT_TYPE", "application/x-www-form-urlencoded");
  add("HTTP_CONTENT_LENGTH", std::to_string(bodyLength));
  add("HTTP_CONNECTION", "keep-alive");
  add("HTTP_UPGRADE_INSECURE_REQUESTS", "1");
  add("HTTP_SEC_FETCH_MODE", "navigate");
  return netstring(h) + std::string(bodyLength, 'b');
}

// Many tiny headers filling a 1 MiB block: the worst case for ordering the names.
std::string manyTinyHeaders() {
  std::string h;
  scgi::writePair(h, "CONTENT_LENGTH", "0");
  scgi::writePair(h, "SCGI", "1");
  scgi::writePair(h, "REQUEST_URI", "/proxy/0f4c2a9e7b1d4e8f");
  for (unsigned i = 0; h.size() < (1u << 20) - 16; ++i) {
    // Names in scattered order, so the ordering does real work.
    uint64_t k = (uint64_t(i) * 2654435761u) % 1000003u;  // distinct for i < 1000003
    scgi::writePair(h, "H" + std::to_string(k), "v");
  }
  return netstring(h);
}

// A block of unique pairs of about eight bytes each ("h" and five base-36 digits, a
// one-byte value), up to `bytes`, behind a URI with a token that is not the one
// expected: all the work a refused request's header block costs before its body is
// dropped.
std::string refusedTinyPairs(size_t bytes) {
  std::string h;
  scgi::writePair(h, "CONTENT_LENGTH", "0");
  scgi::writePair(h, "SCGI", "1");
  scgi::writePair(h, "REQUEST_URI", "/proxy/wrong-token");
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (unsigned i = 0; h.size() + 9 <= bytes; ++i) {
    // Scattered over the names, as a sort would find them.
    uint64_t k = (uint64_t(i) * 2654435761u) % 60466171u;  // below 36^5, distinct for i < it
    char name[] = "h00000";
    for (int d = 5; d > 0; --d, k /= 36) name[d] = kDigits[k % 36];
    scgi::writePair(h, name, "v");
  }
  return netstring(h);
}

// What the service does with such a request before refusing it: decode, parse, take
// CONTENT_LENGTH and the token.
void refusedOnce(benchmark::State& state, const std::string& request) {
  const std::string token = "0f4c2a9e7b1d4e8f";
  for (auto _ : state) {
    scgi::NetstringDecoder dec(request.size());
    dec.feed(request);
    if (dec.state() != scgi::NetstringDecoder::State::Done) {
      state.SkipWithError("netstring");
      break;
    }
    auto headers = scgi::parseSCGIHeaders(dec.takePayload());
    if (!headers) {
      state.SkipWithError(headers.error().msg.c_str());
      break;
    }
    auto length = scgi::parseContentLength(headers->at("CONTENT_LENGTH"), 10 << 20);
    benchmark::DoNotOptimize(length);
    auto got = access::extractToken(headers->find("REQUEST_URI").value_or(""));
    if (got && access::constantTimeEqual(*got, token)) {
      state.SkipWithError("the token matched");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(request.size()));
}

void pathOnce(benchmark::State& state, const std::string& request) {
  const std::string token = "0f4c2a9e7b1d4e8f";
  for (auto _ : state) {
    scgi::NetstringDecoder dec(1 << 20);
    size_t used = dec.feed(request);
    if (dec.state() != scgi::NetstringDecoder::State::Done) {
      state.SkipWithError("netstring");
      break;
    }
    base::Bytes payload = dec.takePayload();
    auto headers = scgi::parseSCGIHeaders(std::move(payload));
    if (!headers) {
      state.SkipWithError(headers.error().msg.c_str());
      break;
    }
    auto length = scgi::parseContentLength(headers->at("CONTENT_LENGTH"), 10 << 20);
    std::string_view body = std::string_view(request).substr(used, size_t(*length));
    auto got = access::extractToken(headers->at("REQUEST_URI"));
    if (!got || !access::constantTimeEqual(*got, token)) {
      state.SkipWithError("token");
      break;
    }
    const scgi::Header rewritten[] = {{"REQUEST_URI", "/RPC2"},
                                      {"DOCUMENT_URI", "/RPC2"},
                                      {"SCRIPT_NAME", "/RPC2"},
                                      {"PATH_INFO", ""},
                                      {"QUERY_STRING", ""}};
    auto head = scgi::buildSCGIHead(*headers, body.size(), rewritten);
    benchmark::DoNotOptimize(head);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(request.size()));
}

void BM_RealisticRequest(benchmark::State& state) {
  static const std::string request = realisticRequest(1024);
  pathOnce(state, request);
}
BENCHMARK(BM_RealisticRequest);

void BM_OneMiBOfTinyHeaders(benchmark::State& state) {
  static const std::string request = manyTinyHeaders();
  pathOnce(state, request);
}
BENCHMARK(BM_OneMiBOfTinyHeaders)->Unit(benchmark::kMillisecond);

// Per byte, a large block should cost no more than a small one.
void BM_RefusedTinyPairs(benchmark::State& state) {
  const std::string request = refusedTinyPairs(size_t(state.range(0)));
  refusedOnce(state, request);
}
BENCHMARK(BM_RefusedTinyPairs)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
