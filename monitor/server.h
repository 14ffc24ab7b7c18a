// The metrics listener's thread: its own loop, accepting and serving a few connections at
// a time, so that nothing it does waits on the workers or makes them wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "net/runtime/loop.h"
#include "net/server/spare.h"

namespace qg::monitor {

// What the listener answers with, asked on its thread for each request.
struct Pages {
  std::function<std::string()> metrics;  // the exposition text
  // Empty while the service serves, else why not ("draining", say): a 503.
  std::function<std::string_view()> notServing;
};

class Server final : net::Watch, net::Descriptors {
 public:
  // Connections served at once; more are closed as soon as they are taken, so a flood
  // holds no more descriptors than these.
  static constexpr size_t kMaxConnections = 16;
  // The most it holds open: the listening socket, its loop's epoll set and eventfd, its
  // connections, a spare, the two of /proc that a scrape reads, and one more for a
  // moment (one taken only to be closed).
  static constexpr uint64_t kDescriptors = 3 + kMaxConnections + 4;
  // How long a client has to send its request's head, and then to take the answer.
  static constexpr std::chrono::seconds kDeadline{3};

  // Serves `listenFd`, owned from now on (closed also on failure), on a thread of its
  // own. The thread inherits the caller's signal mask.
  static base::Result<std::unique_ptr<Server>> start(int listenFd, Pages pages);
  ~Server();

 private:
  Server(int fd, Pages pages) : fd_(fd), pages_(std::move(pages)) {}
  void ready(uint32_t) override { ready_ = true; }
  // A connection's close takes the spare back.
  void freed() noexcept override { (void)spare_.hold(); }
  bool releaseReserve() noexcept override { return spare_.release(); }
  void run();
  void afterWait();
  void setListening(bool on);
  void serveOne(int fd);
  void answerAtOnce(int fd);

  int fd_;
  const Pages pages_;
  net::Loop loop_;
  // Given up to take a connection when the process has no descriptor left, so that a
  // health check still learns that the workers have paused.
  net::SpareDescriptor spare_;
  std::atomic<bool> stop_{false};
  // The thread's own.
  bool listening_ = false;
  bool ready_ = false;
  net::Clock::time_point retryAt_{};
  std::thread thread_;
};

}  // namespace qg::monitor
