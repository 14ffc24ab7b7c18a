// Trimming and quoting: a trim is a part of its input and trimming again changes
// nothing; a quoted text is one line of printable text in double quotes that reads
// back to the input.
#include <string>
#include <string_view>

#include "base/quote.h"
#include "base/text.h"
#include "check.h"

using namespace qg::base;

namespace {

// Undoes quote(): the escapes it writes, and UTF-8 for \u and \U.
std::string unquote(std::string_view q) {
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  q = q.substr(1, q.size() - 2);
  std::string out;
  // Appends one code point as one to four bytes, by its size. For 0xB5 the two-byte form applies:
  // 0xC0 | 2 gives C2 and 0x80 | 0x35 gives B5.
  auto utf8 = [&](uint32_t c) {
    if (c < 0x80)
      out += char(c);
    else if (c < 0x800)
      out += char(0xC0 | c >> 6), out += char(0x80 | (c & 0x3F));
    else if (c < 0x10000)
      out += char(0xE0 | c >> 12), out += char(0x80 | (c >> 6 & 0x3F)),
          out += char(0x80 | (c & 0x3F));
    else
      out += char(0xF0 | c >> 18), out += char(0x80 | (c >> 12 & 0x3F)),
          out += char(0x80 | (c >> 6 & 0x3F)), out += char(0x80 | (c & 0x3F));
  };
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '\\') {
      // A bare quote inside the text would end it early for a reader, so it has to arrive escaped.
      FUZZ_CHECK(q[i] != '"');
      out += q[i];
      continue;
    }
    FUZZ_CHECK(i + 1 < q.size());
    char e = q[++i];
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x':
        out += char(std::stoul(std::string(q.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      case 'u':
        utf8(uint32_t(std::stoul(std::string(q.substr(i + 1, 4)), nullptr, 16)));
        i += 4;
        break;
      case 'U':
        utf8(uint32_t(std::stoul(std::string(q.substr(i + 1, 8)), nullptr, 16)));
        i += 8;
        break;
      default:
        FUZZ_CHECK(false);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);

  std::string_view t = trim(s);
  // Compares pointers, not contents: even an empty result has to point into the input or just past
  // its end.
  FUZZ_CHECK(t.data() >= s.data() && t.data() + t.size() <= s.data() + s.size());
  FUZZ_CHECK(trim(t) == t);

  std::string q = quote(s);
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and fail
  // the lower bound. As written they pass, and only ASCII control characters and DEL are refused.
  for (unsigned char c : q) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
  FUZZ_CHECK(unquote(q) == s);

  if (size > 0) {
    std::string b = quoteByte(data[0]);
    // Two quote marks with at least one character between them.
    FUZZ_CHECK(b.size() >= 3 && b.front() == '\'' && b.back() == '\'');
  }
  return 0;
}
