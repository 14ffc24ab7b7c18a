#include "monitor/http.h"

#include <cstring>

namespace qg::monitor {
namespace {

bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!tokenChar(c)) return false;
  return true;
}

bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The next line of `rest`, without its end; false at the end of `rest` or on a CR that
// does not end its line.
bool nextLine(std::string_view& rest, std::string_view& line) {
  size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) return false;
  line = rest.substr(0, lf);
  rest.remove_prefix(lf + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line.find('\r') == std::string_view::npos;
}

}  // namespace

size_t headEnd(std::string_view data) {
  for (size_t lf = data.find('\n'); lf != std::string_view::npos; lf = data.find('\n', lf + 1)) {
    if (lf + 1 < data.size() && data[lf + 1] == '\n') return lf + 2;
    if (lf + 2 < data.size() && data[lf + 1] == '\r' && data[lf + 2] == '\n') return lf + 3;
  }
  return 0;
}

Request parseRequest(std::string_view head) {
  Request bad;
  std::string_view rest = head, line;
  if (!nextLine(rest, line)) return bad;

  // method SP target SP version, nothing more.
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return bad;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!token(method) || target.empty() || target[0] != '/') return bad;
  for (char c : target)
    if (c <= ' ' || c >= 0x7f) return bad;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return bad;

  int hosts = 0;
  for (;;) {
    if (!nextLine(rest, line)) return bad;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !token(line.substr(0, colon))) return bad;
    for (char c : line.substr(colon + 1))
      if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 0x7f) return bad;
    if (sameLetters(line.substr(0, colon), "host")) ++hosts;
  }
  if (hosts > 1 || (version == "HTTP/1.1" && hosts == 0)) return bad;

  std::string_view path = target.substr(0, target.find('?'));
  Request r;
  if (path == "/metrics")
    r.route = Route::Metrics;
  else if (path == "/health")
    r.route = Route::Health;
  else
    r.route = Route::NotFound;
  r.head = method == "HEAD";
  if (r.route != Route::NotFound && method != "GET" && method != "HEAD")
    r.route = Route::MethodNotAllowed;
  return r;
}

std::string response(std::string_view status, std::string_view type, std::string_view body,
                     bool headOnly, std::string_view extraField) {
  std::string out;
  out.reserve(128 + body.size());
  out += "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: ";
  out += type;
  out += "\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n";
  if (!extraField.empty()) {
    out += extraField;
    out += "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  if (!headOnly) out += body;
  return out;
}

}  // namespace qg::monitor
