// Per-thread spare blocks of one size, for objects that are made and dropped in
// numbers for every request.
#pragma once

#include <cstddef>
#include <new>

namespace qg::base {

// Blocks of Size bytes; up to Cap freed ones wait on this thread's list for reuse. A
// request's objects are made and freed on one thread, so its list serves them without
// a lock, and a block comes back warm. The allocator's own per-thread cache holds only
// a few blocks of each size, so a request's twenty or so map nodes would otherwise
// overflow it and take the slower path both ways.
template <size_t Size, size_t Cap>
class Spares {
 public:
  static void* take() {
    List& l = list();
    if (l.head == nullptr) return ::operator new(Size);
    Node* n = l.head;
    l.head = n->next;
    --l.count;
    return n;
  }

  static void give(void* p) noexcept {
    List& l = list();
    if (l.count >= Cap) {
      ::operator delete(p);
      return;
    }
    Node* n = static_cast<Node*>(p);
    n->next = l.head;
    l.head = n;
    ++l.count;
  }

 private:
  struct Node {
    Node* next;
  };
  static_assert(Size >= sizeof(Node));
  struct List {
    Node* head = nullptr;
    size_t count = 0;
    ~List() {
      while (head != nullptr) {
        Node* n = head;
        head = n->next;
        ::operator delete(n);
      }
    }
  };
  static List& list() {
    thread_local List l;
    return l;
  }
};

// An allocator whose single objects come from Spares; arrays go to the heap.
template <class T>
struct SpareAllocator {
  using value_type = T;
  static constexpr size_t kCap = 1024;

  SpareAllocator() = default;
  template <class U>
  SpareAllocator(const SpareAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n == 1) return static_cast<T*>(Spares<sizeof(T), kCap>::take());
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n == 1) {
      Spares<sizeof(T), kCap>::give(p);
      return;
    }
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const SpareAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace qg::base
