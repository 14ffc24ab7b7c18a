#include "net/server/gate.h"

#include <algorithm>

#include "net/runtime/loop.h"

namespace qg::net {

bool AcceptGate::pauseOrPark(Member& m) {
  std::lock_guard lock(mu_);
  if (paused_) {
    if (!m.parked) {
      m.parked = true;
      parked_.push_back(&m);
    }
    return false;
  }
  paused_ = true;
  leader_ = m.loop;
  return true;
}

bool AcceptGate::parkIfPaused(Member& m) {
  if (!paused()) return false;
  std::lock_guard lock(mu_);
  if (!paused_) return false;
  if (!m.parked) {
    m.parked = true;
    parked_.push_back(&m);
  }
  return true;
}

void AcceptGate::resumeAll() {
  std::lock_guard lock(mu_);
  paused_ = false;
  leader_ = nullptr;
  for (Member* m : parked_) {
    m->parked = false;
    m->loop->wake();
  }
  parked_.clear();
}

void AcceptGate::leave(Member& m) {
  std::lock_guard lock(mu_);
  if (m.parked) parked_.erase(std::remove(parked_.begin(), parked_.end(), &m), parked_.end());
  m.parked = false;
}

void AcceptGate::descriptorFreed() {
  if (!paused()) return;
  if (Loop* leader = leader_.load()) leader->wake();
}

bool AcceptGate::mayLog(std::chrono::steady_clock::time_point now) {
  auto next = nextLog_.load(std::memory_order_relaxed);
  return now >= next && nextLog_.compare_exchange_strong(next, now + kLogEvery);
}

}  // namespace qg::net
