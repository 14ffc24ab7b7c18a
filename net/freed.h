// Waking the accepting thread when a descriptor comes free.
#pragma once

#include <chrono>

namespace qg::net {

// Called whenever one of our connections gives its descriptor back; costs one atomic
// load unless the accepting thread is waiting.
void descriptorFreed();

// Blocks until descriptorFreed is called, or `most` has passed.
void waitForFreedDescriptor(std::chrono::milliseconds most);

}  // namespace qg::net
