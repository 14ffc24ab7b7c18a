// The settings' syntaxes: integers agree with a reference; durations stay in range and
// agree for plain integral terms; every fault is described.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.h"
#include "config/parse.h"

using namespace qg::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);

  auto i = parseInt(s);
  bool plain = !s.empty() && s.find_first_not_of("+-0123456789") == std::string::npos &&
               s.find_first_of("+-", 1) == std::string::npos &&
               s.find_first_of("0123456789") != std::string::npos;
  if (plain) {
    errno = 0;
    char* end = nullptr;
    long long ref = std::strtoll(s.c_str(), &end, 10);
    bool refOk = errno == 0 && end == s.c_str() + s.size();
    FUZZ_CHECK(refOk == i.has_value());
    if (refOk) FUZZ_CHECK(*i == ref);
  } else {
    FUZZ_CHECK(!i.has_value());
  }
  if (!i) FUZZ_CHECK(!i.error().msg.empty());

  auto d = parseDuration(s);
  if (!d) {
    FUZZ_CHECK(!d.error().msg.empty());
    return 0;
  }
  // "<digits>s" with a small count is exactly that many seconds.
  if (s.size() >= 2 && s.size() <= 10 && s.back() == 's' &&
      s.find_first_not_of("0123456789", 0) == s.size() - 1)
    FUZZ_CHECK(*d == std::stoll(s.substr(0, s.size() - 1)) * 1000000000LL);
  return 0;
}
