// Waking a worker from outside its own thread: it sleeps in a wait of its own, which
// neither Asio's wake-up nor a freed descriptor reaches by itself.
#pragma once

#include <asio/io_context.hpp>

namespace qg::net {

// Called whenever one of our connections gives its descriptor back; costs a check and
// one atomic load unless descriptors have run out.
void descriptorFreed();

// Each worker holds one descriptor in reserve (taken back by descriptorFreed on the
// thread that closes a connection, which is the connection's worker), so that a
// connection accepted with the last free one can still dial its upstream: this gives
// it up, if the thread holds it.
bool releaseSpareDescriptor();

// For a handler posted to a worker's context from another thread (a lookup's result).
void wakeWorker(asio::io_context& ctx);

}  // namespace qg::net
