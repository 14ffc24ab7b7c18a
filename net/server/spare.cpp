#include "net/server/spare.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace qg::net {
base::Status SpareDescriptor::hold() {
  if (fd_ >= 0) return {};
  fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return base::fail(std::strerror(errno), errno);
  return {};
}

bool SpareDescriptor::release() {
  if (fd_ < 0) return false;
  ::close(fd_);
  fd_ = -1;
  return true;
}

}  // namespace qg::net
