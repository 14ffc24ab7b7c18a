// Waking a worker from outside its own thread: it sleeps in a wait of its own, which
// neither Asio's wake-up nor a freed descriptor reaches by itself.
#pragma once

#include <asio/io_context.hpp>

namespace qg::net {

// Called whenever one of our connections gives its descriptor back; costs one atomic
// load unless accepting has run out of descriptors.
void descriptorFreed();

// For a handler posted to a worker's context from another thread (a lookup's result).
void wakeWorker(asio::io_context& ctx);

}  // namespace qg::net
