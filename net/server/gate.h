// Pacing the accepts that fail alike in every worker.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

namespace qg::net {

class Loop;

// Out of descriptors (or with the listener broken), every worker's accept would fail
// alike. One worker, the leader, tries again when a connection closes or after a pause;
// the others leave their listener, parked, until the leader's accept succeeds. A burst
// of such failures thus logs a few lines a second, not one per worker per wake-up.
class AcceptGate {
 public:
  // A worker as the gate knows it: the loop to wake, and whether it is parked (under
  // the gate's lock).
  struct Member {
    Loop* loop = nullptr;
    bool parked = false;
  };

  bool paused() const { return paused_.load(std::memory_order_relaxed); }

  // m's accept failed so: true when m is now to lead the retries, false when someone
  // already leads them and m is parked.
  bool pauseOrPark(Member& m);
  // Parks m when the gate is paused: then true.
  bool parkIfPaused(Member& m);
  // The leader's accept succeeded, or the leader stops: every parked member is woken to
  // take up its listener again.
  void resumeAll();
  // m goes for good (its worker stops): it is parked no longer.
  void leave(Member& m);

  // A descriptor came free: wakes the leader, if accepting is paused.
  void descriptorFreed();

 private:
  std::mutex mu_;
  std::atomic<bool> paused_{false};
  std::atomic<Loop*> leader_{nullptr};
  std::vector<Member*> parked_;
};

}  // namespace qg::net
