// Gateway responses: the short CGI-style answers the service writes itself.
#pragma once

#include <string>
#include <string_view>

namespace qg::scgi {

// "Status: <status>\r\nContent-Type: text/plain\r\nContent-Length: <n>\r\n\r\n<body>"
std::string formatSimpleResponse(std::string_view status, std::string_view body);

}  // namespace qg::scgi
