// A connection's reads through a small buffer of its own.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "net/runtime/attempt.h"
#include "net/runtime/task.h"
#include "net/sockets/conn.h"

namespace qg::net {

// Bytes already buffered are handed out without touching the socket or its deadline.
class BufferedReader {
 public:
  static constexpr size_t kSize = 4096;

  explicit BufferedReader(Conn& conn) : conn_(conn) {}

  // Reads what has come, without waiting; false when nothing has, and then holds no
  // buffer, so a client that has sent nothing costs none while it is waited for. What
  // the read found (bytes, the end, an error) is what the next peek returns.
  bool fillNow();

  // What the buffer holds, read from the connection first if empty; empty at the end.
  // Like the connection's reads, tried when called, in the caller's frame.
  Attempt<base::Result<std::string_view>> peek();
  void consume(size_t n) { start_ += n; }
  // How many bytes the buffer holds, read from the connection but not handed out.
  size_t buffered() const { return end_ - start_; }
  // Whether a buffer is held now: not while nothing has come.
  bool holdsBuffer() const { return buf_ != nullptr; }

  // Fills dst, buffered bytes first, then straight from the connection; short only at
  // the end of the stream.
  Attempt<base::Result<size_t>> readFull(std::span<char> dst);

  // Reads and drops n bytes, through the buffer; fewer only at the end of the stream.
  Task<base::Result<size_t>> skip(size_t n);

  // Reads and drops everything until the end of the stream or an error.
  Task<void> discardAll();

 private:
  Task<base::Result<std::string_view>> fill();
  Task<base::Result<size_t>> readRest(std::span<char> dst, size_t got);

  Conn& conn_;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  // By fillNow, for the next peek. Held apart, as failures are rare and the reader
  // lives in the frame of every connection waiting for its first bytes.
  std::unique_ptr<base::Error> failed_;
};

}  // namespace qg::net
