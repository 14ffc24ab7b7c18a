// Per-thread reuse of the fixed-size buffers a connection needs.
#pragma once

#include <cstddef>
#include <utility>

#include "base/spares.h"

namespace qg::net {

// A buffer of Size bytes taken from this thread's spares, and given back to them when
// it goes. A connection lives on one thread, so what it takes it returns to the same
// place; a buffer comes back warm in the cache instead of being carved from the heap
// again (a 16 KiB block from malloc also makes it sweep its small-block lists).
template <size_t Size>
class PooledBuffer {
 public:
  static constexpr size_t kSpares = 16;

  PooledBuffer() = default;
  PooledBuffer(PooledBuffer&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PooledBuffer& operator=(PooledBuffer&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~PooledBuffer() { reset(); }

  static PooledBuffer take() {
    PooledBuffer b;
    b.p_ = static_cast<char*>(Spares::take());
    return b;
  }

  void reset() {
    if (p_ != nullptr) Spares::give(std::exchange(p_, nullptr));
  }

  char* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  using Spares = base::Spares<Size, kSpares>;
  char* p_ = nullptr;
};

}  // namespace qg::net
