// The descriptor each worker holds in reserve, and what a connection's close tells it.
#pragma once

#include "base/error.h"

namespace qg::net {

class AcceptGate;

// Held so that a connection accepted with the last free descriptor can still dial its
// upstream: the dial gives it up, and the worker takes it back at the next close.
class SpareDescriptor {
 public:
  SpareDescriptor() = default;
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;
  ~SpareDescriptor() { release(); }

  // Takes one when none is held; fails when the system refuses.
  base::Status hold();
  // Gives it up: true when one was held.
  bool release();

 private:
  int fd_ = -1;
};

// The calling thread's worker, for the two calls below: set by each worker thread as it
// starts; on other threads they do nothing.
void setThreadWorker(SpareDescriptor* spare, AcceptGate* gate);

// Gives up this thread's spare, if it holds one: a dial out of descriptors calls it.
bool releaseSpareDescriptor();

// Called whenever one of our connections gives its descriptor back: takes the spare
// back, and tells the accept gate (an atomic load unless accepting is paused).
void descriptorFreed();

}  // namespace qg::net
