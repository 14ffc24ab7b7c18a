/*
 * Thread-local pointers let a dial or a close reach its own worker's spare and gate without a
 * lock.
 */
#include "net/spare.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "net/gate.h"

namespace qg::net {
namespace {

thread_local SpareDescriptor* tSpare = nullptr;
thread_local AcceptGate* tGate = nullptr;

}  // namespace

base::Status SpareDescriptor::hold() {
  if (fd_ >= 0) return {};
  fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return base::fail(std::strerror(errno), errno);
  return {};
}

bool SpareDescriptor::release() {
  if (fd_ < 0) return false;
  ::close(fd_);
  // A second release, the destructor's included, must not close a number since reused.
  fd_ = -1;
  return true;
}

void setThreadWorker(SpareDescriptor* spare, AcceptGate* gate) {
  tSpare = spare;
  tGate = gate;
}

bool releaseSpareDescriptor() {
  return tSpare && tSpare->release();
}

void descriptorFreed() {
  // A refused hold is ignored here: the next close tries again.
  if (tSpare) (void)tSpare->hold();
  if (tGate) tGate->descriptorFreed();
}

}  // namespace qg::net
