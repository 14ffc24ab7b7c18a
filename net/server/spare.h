// The descriptor each worker holds in reserve.
#pragma once

#include "base/error.h"

namespace qg::net {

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

}  // namespace qg::net
