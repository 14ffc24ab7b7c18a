// SCGI reading and writing over a connection.
#include "scgi/io/io.h"

#include "scgi/netstring.h"
#include "scgi/response.h"

namespace qg::scgi {

asio::awaitable<base::Result<base::Bytes>> readNetstring(net::BufferedReader& reader,
                                                         int64_t limit) {
  // Each pass either reads payload straight into the decoder or feeds it peeked bytes. When one
  // peek already holds "5:hello,", feed() goes from Length to Done and the direct read is never
  // used.
  NetstringDecoder decoder(limit);
  using State = NetstringDecoder::State;
  for (;;) {
    if (decoder.state() == State::Payload) {
      // Straight into the payload buffer: what the reader holds, then the socket.
      auto room = decoder.room();
      auto got = co_await reader.readFull(room);
      if (!got) co_return tl::unexpected(got.error());
      // Must come before endOfStream(), which picks its message by how much payload has arrived.
      decoder.filled(*got);
      if (*got < room.size()) co_return tl::unexpected(decoder.endOfStream());
      continue;
    }
    auto bytes = co_await reader.peek();
    if (!bytes) co_return tl::unexpected(bytes.error());
    if (bytes->empty()) co_return tl::unexpected(decoder.endOfStream());
    // Consumes only what the decoder used, so bytes after the comma stay in the reader.
    reader.consume(decoder.feed(*bytes));
    if (decoder.state() == State::Failed) co_return tl::unexpected(decoder.error());
    if (decoder.state() == State::Done) co_return decoder.takePayload();
  }
}

asio::awaitable<void> writeSimpleResponse(net::Conn& conn, std::string_view status,
                                          std::string_view body) {
  // Lives in the coroutine frame while the write is suspended, since asio::buffer only points at
  // it. The status and body views must stay valid until the coroutine starts.
  const std::string response = formatSimpleResponse(status, body);
  auto ignored = co_await conn.writeAll(asio::buffer(response));
  (void)ignored;
}

}  // namespace qg::scgi
