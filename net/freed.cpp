#include "net/freed.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace qg::net {
namespace {

std::atomic<bool> gWaiting{false};
std::mutex gMutex;
std::condition_variable gFreed;
bool gFreedFlag = false;

}  // namespace

void descriptorFreed() {
  if (!gWaiting.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(gMutex);
  gFreedFlag = true;
  gFreed.notify_one();
}

// A descriptor freed between the failed accept and this call is missed; the wait is
// bounded, so that costs at most `most`.
void waitForFreedDescriptor(std::chrono::milliseconds most) {
  std::unique_lock lock(gMutex);
  gFreedFlag = false;
  gWaiting.store(true);
  gFreed.wait_for(lock, most, [] { return gFreedFlag; });
  gWaiting.store(false);
}

}  // namespace qg::net
