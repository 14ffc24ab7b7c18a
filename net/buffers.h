// Per-thread reuse of the fixed-size buffers a connection needs.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace qg::net {

// A buffer of Size bytes taken from this thread's spares, and given back to them when
// it goes. A connection lives on one thread, so what it takes it returns to the same
// place, without a lock; a buffer comes back warm in the cache instead of being carved
// from the heap again (a 16 KiB block from malloc also makes it sweep its small-block
// lists). At most kSpares wait per thread and size.
template <size_t Size>
class PooledBuffer {
 public:
  static constexpr size_t kSpares = 16;

  PooledBuffer() = default;
  PooledBuffer(PooledBuffer&&) noexcept = default;
  PooledBuffer& operator=(PooledBuffer&&) noexcept = default;
  ~PooledBuffer() { reset(); }

  static PooledBuffer take() {
    PooledBuffer b;
    auto& spares = sparesHere();
    if (!spares.empty()) {
      b.p_ = std::move(spares.back());
      spares.pop_back();
    } else {
      b.p_.reset(new char[Size]);
    }
    return b;
  }

  void reset() {
    if (!p_) return;
    auto& spares = sparesHere();
    if (spares.size() < kSpares) spares.push_back(std::move(p_));
    p_.reset();
  }

  char* get() const { return p_.get(); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  static std::vector<std::unique_ptr<char[]>>& sparesHere() {
    thread_local std::vector<std::unique_ptr<char[]>> spares;
    return spares;
  }
  std::unique_ptr<char[]> p_;
};

}  // namespace qg::net
