// SCGI with a client over its connection: reading the request's header netstring, and
// writing the gateway responses the service answers with itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "net/sockets/conn.h"
#include "net/sockets/reader.h"

namespace qg::scgi {

// One netstring from the reader: its payload, at most `limit` bytes. The length digits
// come one at a time out of the reader's buffer; the payload is read into a buffer of
// the announced size; nothing after the trailing comma is consumed, so the body can
// be read next through the same reader.
net::Task<base::Result<base::Bytes>> readNetstring(net::BufferedReader& reader, int64_t limit);

// "Status: <status>\r\nContent-Type: text/plain\r\nContent-Length: <n>\r\n\r\n<body>"
std::string formatSimpleResponse(std::string_view status, std::string_view body);

// Formats the gateway response and writes it in one write, with no deadline. The
// outcome is ignored: a client that has gone away is no concern of ours.
net::Task<void> writeSimpleResponse(net::Conn& conn, std::string_view status,
                                    std::string_view body);

}  // namespace qg::scgi
