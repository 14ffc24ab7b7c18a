// Per-thread spare blocks of one size, for objects that are made and dropped in
// numbers for every request.
#pragma once

#include <cstddef>
#include <new>

namespace qg::base {

// Blocks of Size bytes; up to Cap freed ones wait on this thread's list for reuse. A
// request's objects are made and freed on one thread, so its list serves them without
// a lock, and a block comes back warm.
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

}  // namespace qg::base
