#include "net/runtime/deadlines.h"

#include <bit>

#include "base/check.h"

namespace qg::net {

Clock::time_point after(int64_t ns) {
  Clock::time_point now = Clock::now();
  int64_t room =
      Clock::time_point::max().time_since_epoch().count() - now.time_since_epoch().count();
  if (ns >= room) return Clock::time_point::max();
  return now + std::chrono::nanoseconds(ns);
}

// A deadline already passed needs no queueing: every operation checks the clock before it
// starts, and one already waiting is woken to check it now.
void DeadlineQueue::changed(Deadlined& e) {
  Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  bool passed = false;
  for (Clock::time_point d : e.deadlines()) {
    if (d <= now) passed = true;
    if (d > now && d < next) next = d;
  }
  if (passed) e.deadlinePassed();
  if (next == e.due_) return;
  if (next == Clock::time_point::max()) {
    remove(e);
    return;
  }
  if (e.due_ == Clock::time_point::max()) {
    insert(e, next);
    return;
  }
  const bool earlier = next < e.due_;
  e.due_ = next;
  if (earlier)
    siftUp(e);
  else
    siftDown(e);
}

// The link that holds (or is to hold) the node at `position`, counted from 1 in breadth-first
// order: below its highest bit, each bit from the top says which child to take (1: right).
Deadlined** DeadlineQueue::linkTo(size_t position, Deadlined*& parent) noexcept {
  Deadlined** link = &top_;
  parent = nullptr;
  for (int bit = std::bit_width(position) - 2; bit >= 0; --bit) {
    parent = *link;
    link = (position >> bit) & 1 ? &parent->right_ : &parent->left_;
  }
  return link;
}

void DeadlineQueue::insert(Deadlined& e, Clock::time_point due) noexcept {
  Deadlined* parent;
  Deadlined** link = linkTo(size_ + 1, parent);
  e.due_ = due;
  e.parent_ = parent;
  e.left_ = e.right_ = nullptr;
  *link = &e;
  ++size_;
  siftUp(e);
}

void DeadlineQueue::remove(Deadlined& e) noexcept {
  if (e.due_ == Clock::time_point::max()) return;
  QG_ASSERT(size_ > 0, "a queued entry is in a queue that holds something");
  // The last node leaves its place, and takes e's unless it is e.
  Deadlined* parent;
  Deadlined** link = linkTo(size_, parent);
  Deadlined* last = *link;
  *link = nullptr;
  --size_;
  if (last != &e) {
    last->parent_ = e.parent_;
    last->left_ = e.left_;
    last->right_ = e.right_;
    if (last->left_) last->left_->parent_ = last;
    if (last->right_) last->right_->parent_ = last;
    if (!e.parent_)
      top_ = last;
    else if (e.parent_->left_ == &e)
      e.parent_->left_ = last;
    else
      e.parent_->right_ = last;
    siftDown(*last);
    siftUp(*last);
  }
  e.due_ = Clock::time_point::max();  // out of the heap: the next change places it again
  e.parent_ = e.left_ = e.right_ = nullptr;
}

// The child and its parent change places.
void DeadlineQueue::raise(Deadlined& child) noexcept {
  Deadlined& p = *child.parent_;
  Deadlined* grand = p.parent_;
  Deadlined* left = child.left_;
  Deadlined* right = child.right_;
  Deadlined* sibling;
  if (p.left_ == &child) {
    sibling = p.right_;
    child.left_ = &p;
    child.right_ = sibling;
  } else {
    sibling = p.left_;
    child.left_ = sibling;
    child.right_ = &p;
  }
  if (sibling) sibling->parent_ = &child;
  p.left_ = left;
  p.right_ = right;
  if (left) left->parent_ = &p;
  if (right) right->parent_ = &p;
  p.parent_ = &child;
  child.parent_ = grand;
  if (!grand)
    top_ = &child;
  else if (grand->left_ == &p)
    grand->left_ = &child;
  else
    grand->right_ = &child;
}

void DeadlineQueue::siftUp(Deadlined& e) noexcept {
  while (e.parent_ && e.due_ < e.parent_->due_) raise(e);
}

void DeadlineQueue::siftDown(Deadlined& e) noexcept {
  for (;;) {
    Deadlined* least = &e;
    for (Deadlined* child : {e.left_, e.right_})
      if (child && child->due_ < least->due_) least = child;
    if (least == &e) return;
    raise(*least);
  }
}

void DeadlineQueue::expire(Clock::time_point now) {
  while (top_ && top_->due_ <= now) {
    Deadlined& e = *top_;
    remove(e);
    bool passed = false;
    for (Clock::time_point d : e.deadlines()) passed = passed || d <= now;
    if (passed) e.deadlinePassed();
    if (e.due_ != Clock::time_point::max()) continue;  // its deadlines set anew meanwhile
    Clock::time_point next = Clock::time_point::max();
    for (Clock::time_point d : e.deadlines())
      if (d > now && d < next) next = d;
    if (next != Clock::time_point::max()) insert(e, next);
  }
}

}  // namespace qg::net
