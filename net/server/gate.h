// Pacing the accepts that fail alike in every worker.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace qg::net {

class Loop;

// Out of descriptors (or with the listener broken), every worker's accept would fail
// alike. One worker, the leader, tries again when a connection closes or after a pause;
// the others leave their listener, parked, until the leader's accept succeeds. Of such
// failures one line of each error is logged a half-second at most, across all the workers.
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
  // Room for every member to be parked at once, made at the start, so that parking,
  // which comes when memory or descriptors are short, never allocates.
  void reserve(size_t members) { parked_.reserve(members); }
  // Parks m when the gate is paused: then true.
  bool parkIfPaused(Member& m);
  // The leader's accept succeeded, or the leader stops: every parked member is woken to
  // take up its listener again.
  void resumeAll();
  // m goes for good (its worker stops): it is parked no longer.
  void leave(Member& m);

  // A descriptor came free: wakes the leader, if accepting is paused.
  void descriptorFreed();

  // Whether the line of a failure that pauses accepting, with the error number `error`,
  // is to be logged at `now`: once per kLogEvery for each error, whichever worker asks,
  // so that one tried at every close cannot hide a rarer one. Of more errors at once
  // than there are slots, the others wait for a slot's time to pass.
  static constexpr std::chrono::milliseconds kLogEvery{500};
  static constexpr size_t kLogSlots = 4;
  bool mayLog(int error, std::chrono::steady_clock::time_point now);

 private:
  void park(Member& m);
  std::mutex mu_;
  std::atomic<bool> paused_{false};
  std::atomic<Loop*> leader_{nullptr};
  std::vector<Member*> parked_;
  struct LogSlot {
    int error = 0;  // 0: free
    std::chrono::steady_clock::time_point next{};
  };
  std::mutex logMu_;
  std::array<LogSlot, kLogSlots> logSlots_{};  // under logMu_
};

}  // namespace qg::net
