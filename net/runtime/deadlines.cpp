#include "net/runtime/deadlines.h"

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
  for (Clock::time_point d : {e.readDeadline, e.writeDeadline}) {
    if (d <= now) passed = true;
    if (d > now && d < next) next = d;
  }
  if (passed) e.deadlinePassed();
  if (next == e.due_) return;
  e.due_ = next;
  if (next == Clock::time_point::max()) {
    remove(e);
    return;
  }
  place(&e);
}

void DeadlineQueue::remove(Deadlined& e) {
  if (e.slot_ == Deadlined::npos) return;
  size_t at = e.slot_;
  e.slot_ = Deadlined::npos;
  e.due_ = Clock::time_point::max();  // out of the heap: the next change places it again
  Deadlined* last = heap_.back();
  heap_.pop_back();
  if (last != &e) {
    put(at, last);
    siftUp(siftDown(at));
  }
}

// Into the heap, or to its new place there.
void DeadlineQueue::place(Deadlined* e) {
  if (e->slot_ == Deadlined::npos) {
    e->slot_ = heap_.size();
    heap_.push_back(e);
  }
  siftUp(siftDown(e->slot_));
}

void DeadlineQueue::put(size_t at, Deadlined* e) {
  heap_[at] = e;
  e->slot_ = at;
}

size_t DeadlineQueue::siftUp(size_t at) {
  while (at > 0) {
    size_t parent = (at - 1) / 2;
    if (heap_[parent]->due_ <= heap_[at]->due_) break;
    Deadlined* p = heap_[parent];
    put(parent, heap_[at]);
    put(at, p);
    at = parent;
  }
  return at;
}

size_t DeadlineQueue::siftDown(size_t at) {
  for (;;) {
    size_t least = at;
    for (size_t child : {2 * at + 1, 2 * at + 2})
      if (child < heap_.size() && heap_[child]->due_ < heap_[least]->due_) least = child;
    if (least == at) return at;
    Deadlined* c = heap_[least];
    put(least, heap_[at]);
    put(at, c);
    at = least;
  }
}

void DeadlineQueue::expire(Clock::time_point now) {
  while (!heap_.empty() && heap_.front()->due_ <= now) {
    Deadlined* e = heap_.front();
    remove(*e);
    if (e->readDeadline <= now || e->writeDeadline <= now) e->deadlinePassed();
    e->due_ = Clock::time_point::max();
    for (Clock::time_point d : {e->readDeadline, e->writeDeadline})
      if (d > now && d < e->due_) e->due_ = d;
    if (e->due_ != Clock::time_point::max()) place(e);
  }
}

}  // namespace qg::net
