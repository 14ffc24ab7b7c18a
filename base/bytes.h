// Byte buffers that are not zero-filled when made, and memory that goes back to the
// system when freed.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <memory>
#include <new>
#include <string_view>

namespace qg::base {

// From this size on, memory given back with munmap leaves the process at once; malloc
// may keep a freed block of any size for reuse.
inline constexpr size_t kReturnedFrom = 128 * 1024;

inline void* mapAnonymous(size_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

// For what a client can make us hold before it has shown the token (header blocks and
// their index): large blocks are mapped on their own, so their memory leaves with them,
// whatever malloc would keep.
template <class T>
struct ReturnedAllocator {
  using value_type = T;
  ReturnedAllocator() = default;
  template <class U>
  ReturnedAllocator(const ReturnedAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n * sizeof(T) >= kReturnedFrom) return static_cast<T*>(mapAnonymous(n * sizeof(T)));
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) >= kReturnedFrom)
      ::munmap(p, n * sizeof(T));
    else
      ::operator delete(p);
  }
  template <class U>
  bool operator==(const ReturnedAllocator<U>&) const noexcept {
    return true;
  }
};

// Frees a Bytes buffer the way it was made.
struct BytesFree {
  size_t mapped = 0;  // the length mapped, or 0: from the heap
  void operator()(char* p) const noexcept {
    if (mapped > 0)
      ::munmap(p, mapped);
    else
      delete[] p;
  }
};

// Large buffers are filled from the network anyway; leaving them unwritten until then
// means a client that announces a big body and stalls costs address space, not memory.
class Bytes {
 public:
  Bytes() = default;
  // From the heap: a body, which malloc may keep warm for the next one.
  static Bytes uninitialized(size_t n) { return Bytes(n, false); }
  // Given back to the system when freed, if large: see ReturnedAllocator.
  static Bytes mappedIfLarge(size_t n) { return Bytes(n, true); }

  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  Bytes(size_t n, bool returned) : size_(n) {
    if (n == 0) return;
    if (returned && n >= kReturnedFrom)
      data_ = std::unique_ptr<char[], BytesFree>(static_cast<char*>(mapAnonymous(n)), BytesFree{n});
    else
      data_ = std::unique_ptr<char[], BytesFree>(new char[n], BytesFree{});
  }
  std::unique_ptr<char[], BytesFree> data_;
  size_t size_ = 0;
};

}  // namespace qg::base
