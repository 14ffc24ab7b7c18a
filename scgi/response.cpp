// Gateway response formatting.
#include "scgi/response.h"

namespace qg::scgi {

std::string formatSimpleResponse(std::string_view status, std::string_view body) {
  std::string out;
  // The fixed text takes 56 bytes, so 64 leaves room for an eight-digit length before the string
  // must grow.
  out.reserve(64 + status.size() + body.size());
  out += "Status: ";
  out += status;
  out += "\r\nContent-Type: text/plain\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

}  // namespace qg::scgi
