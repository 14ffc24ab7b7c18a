#include "net/sockets/reader.h"

#include <cstring>

namespace qg::net {

bool BufferedReader::fillNow() {
  if (start_ < end_) return true;
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kSize);
  auto got = conn_.tryRead({buf_.get(), kSize});
  if (got && !*got) {
    buf_.reset();
    return false;
  }
  start_ = end_ = 0;
  if (got)
    end_ = **got;
  else
    failed_ = std::make_unique<base::Error>(std::move(got.error()));
  return true;
}

Attempt<base::Result<std::string_view>> BufferedReader::peek() {
  using Out = Attempt<base::Result<std::string_view>>;
  if (start_ < end_) return Out::done(std::string_view(buf_.get() + start_, end_ - start_));
  return Out::rest(fill());
}

Task<base::Result<std::string_view>> BufferedReader::fill() {
  if (failed_) {
    base::Error e = std::move(*failed_);
    failed_.reset();
    co_return tl::unexpected(std::move(e));
  }
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kSize);
  auto n = co_await conn_.readSome({buf_.get(), kSize});
  if (!n) co_return tl::unexpected(n.error());
  start_ = 0;
  end_ = *n;
  co_return std::string_view(buf_.get(), end_);
}

Attempt<base::Result<size_t>> BufferedReader::readFull(std::span<char> dst) {
  size_t got = std::min(dst.size(), end_ - start_);
  if (got > 0) std::memcpy(dst.data(), buf_.get() + start_, got);
  start_ += got;
  if (got == dst.size()) return Attempt<base::Result<size_t>>::done(got);
  return Attempt<base::Result<size_t>>::rest(readRest(dst, got));
}

Task<base::Result<size_t>> BufferedReader::readRest(std::span<char> dst, size_t got) {
  while (got < dst.size()) {
    auto n = co_await conn_.readSome(dst.subspan(got));
    if (!n) co_return tl::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  co_return got;
}

Task<base::Result<size_t>> BufferedReader::skip(size_t n) {
  size_t done = 0;
  while (done < n) {
    auto got = co_await peek();
    if (!got) co_return tl::unexpected(got.error());
    if (got->empty()) break;
    size_t take = std::min(got->size(), n - done);
    consume(take);
    done += take;
  }
  co_return done;
}

Task<void> BufferedReader::discardAll() {
  start_ = end_ = 0;
  for (;;) {
    auto got = co_await peek();
    if (!got || got->empty()) co_return;
    consume(got->size());
  }
}

}  // namespace qg::net
