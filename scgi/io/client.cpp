/*
 * Turns a connection's first bytes into the header payload, and sends the short plain-text answers
 * that refusals use. Both suspend on the socket, so their buffers live in the coroutine frame.
 */
#include "scgi/io/client.h"

#include "scgi/netstring.h"

namespace qg::scgi {

net::Task<base::Result<base::Bytes>> readNetstring(net::BufferedReader& reader, int64_t limit) {
  NetstringDecoder decoder(limit);
  using State = NetstringDecoder::State;
  for (;;) {
    if (decoder.state() == State::Payload) {
      // Straight into the payload buffer: what the reader holds, then the socket.
      auto room = decoder.room();
      auto got = co_await reader.readFull(room);
      if (!got) co_return tl::unexpected(got.error());
      decoder.filled(*got);
      if (*got < room.size()) co_return tl::unexpected(decoder.endOfStream());
      continue;
    }
    auto bytes = co_await reader.peek();
    if (!bytes) co_return tl::unexpected(bytes.error());
    if (bytes->empty()) co_return tl::unexpected(decoder.endOfStream());
    // Only what the decoder took is consumed: bytes past the netstring stay in the reader, where
    // the caller's body read finds them.
    reader.consume(decoder.feed(*bytes));
    if (decoder.state() == State::Failed) co_return tl::unexpected(decoder.error());
    if (decoder.state() == State::Done) co_return decoder.takePayload();
  }
}

std::string formatSimpleResponse(std::string_view status, std::string_view body) {
  std::string out;
  // The fixed text is 56 bytes, so 64 leaves room for an eight-digit length without regrowing.
  out.reserve(64 + status.size() + body.size());
  out += "Status: ";
  out += status;
  out += "\r\nContent-Type: text/plain\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

net::Task<void> writeSimpleResponse(net::Conn& conn, std::string_view status,
                                    std::string_view body) {
  const std::string response = formatSimpleResponse(status, body);
  // A failed write is dropped, since the caller shuts the connection down either way.
  auto ignored = co_await conn.writeAll(response);
  (void)ignored;
}

}  // namespace qg::scgi
