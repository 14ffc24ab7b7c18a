// The buffered reader over a client connection.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "net/buffers.h"
#include "net/conn.h"

namespace qg::net {

// A 4096-byte read buffer. Bytes it already holds are handed out without touching the
// socket or its deadline. The buffer itself is allocated only once the client's first
// bytes are readable, so a client that connects and sends nothing costs no buffer.
class BufferedReader {
 public:
  static constexpr size_t kSize = 4096;

  // `readable`: the caller has already seen the connection readable (or its wait end),
  // so the first read need not check again.
  explicit BufferedReader(Conn& conn, bool readable = false) : conn_(conn), readable_(readable) {}

  // What the buffer holds, reading from the connection first if it is empty; an empty
  // view means the end of the stream.
  asio::awaitable<base::Result<std::string_view>> peek();
  void consume(size_t n) { start_ += n; }
  // How many bytes the buffer holds, read from the connection but not handed out.
  size_t buffered() const { return end_ - start_; }

  // Fills dst whole: buffered bytes first, then straight from the connection. Returns
  // how many bytes it got, fewer than dst.size() only at the end of the stream.
  asio::awaitable<base::Result<size_t>> readFull(std::span<char> dst);

  // Reads and drops n bytes, through the buffer; fewer only at the end of the stream.
  asio::awaitable<base::Result<size_t>> skip(size_t n);

  // Reads and drops everything until the end of the stream or an error.
  asio::awaitable<void> discardAll();

 private:
  Conn& conn_;
  PooledBuffer<kSize> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool readable_ = false;
};

}  // namespace qg::net
