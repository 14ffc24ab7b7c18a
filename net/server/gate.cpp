#include "net/server/gate.h"

#include <algorithm>

#include "net/runtime/loop.h"

namespace qg::net {

// Under the lock; never allocates, as reserve() made room for every member.
void AcceptGate::park(Member& m) {
  if (m.parked) return;
  m.parked = true;
  parked_.push_back(&m);
}

bool AcceptGate::pauseOrPark(Member& m) {
  std::lock_guard lock(mu_);
  if (paused_) {
    park(m);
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
  park(m);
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

bool AcceptGate::mayLog(int error, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(logMu_);
  LogSlot* free = nullptr;
  for (LogSlot& s : logSlots_) {
    if (s.error == error) {
      if (now < s.next) return false;
      s.next = now + kLogEvery;
      return true;
    }
    if (!free && (s.error == 0 || now >= s.next)) free = &s;
  }
  if (!free) return false;
  *free = LogSlot{error, now + kLogEvery};
  return true;
}

}  // namespace qg::net
