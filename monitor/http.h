// The little HTTP/1.1 the metrics listener speaks: one request a connection, its head
// parsed whole, the answer closing the connection.
#pragma once

#include <string>
#include <string_view>

namespace qg::monitor {

// The most a request's head (request line and header fields) may take, its blank line
// included.
inline constexpr size_t kMaxHead = 8192;

// Where a request's head ends in `data`: the offset just past its blank line, or 0 when
// it has not come whole yet. A line ends with CR LF or a lone LF.
size_t headEnd(std::string_view data);

enum class Route { Metrics, Health, NotFound, MethodNotAllowed, BadRequest };

// What a whole head asks for. Only GET and HEAD are served; a target must be a path
// (origin form), the version HTTP/1.0 or HTTP/1.1, and an HTTP/1.1 request must name
// exactly one Host. Field lines must be name ":" value, with no folding and no control
// bytes but tab. `head` is one request's, as headEnd delimits it.
struct Request {
  Route route = Route::BadRequest;
  bool head = false;  // HEAD: the answer's header fields alone
};
Request parseRequest(std::string_view head);

// A whole answer: status line, the type, the length, "Connection: close", then the body
// (left out for HEAD, its length still given).
std::string response(std::string_view status, std::string_view type, std::string_view body,
                     bool headOnly = false, std::string_view extraField = {});

}  // namespace qg::monitor
