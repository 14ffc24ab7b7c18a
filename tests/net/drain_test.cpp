// What a drain is built on: the workers stop accepting on request, and count each
// connection from its accept until the serving code lets it go, however that ends.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/listen.h"
#include "net/workers.h"

using namespace qg;
using namespace std::chrono_literals;

namespace {

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int portOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Polls `done` for up to five seconds.
template <class F>
bool eventually(F done) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(2ms))
    if (done()) return true;
  return done();
}

// The accepted connections and their places in the count, kept until the test lets go.
struct Kept {
  std::mutex mu;
  std::vector<int> fds;
  std::vector<net::Workers::InFlight> counted;
  size_t size() {
    std::lock_guard lock(mu);
    return fds.size();
  }
  void release() {
    std::lock_guard lock(mu);
    for (int fd : fds) ::close(fd);
    fds.clear();
    counted.clear();
  }
};

TEST(Workers, CountUntilLetGoAndStopAccepting) {
  auto listener = net::listenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const int port = portOf(*listener);
  Kept kept;
  auto workers = net::Workers::start(
      2, *listener, [&kept](asio::io_context&, const net::Accepted& a, net::Workers::InFlight c) {
        std::lock_guard lock(kept.mu);
        kept.fds.push_back(a.fd);
        kept.counted.push_back(std::move(c));
      });
  ASSERT_TRUE(workers);
  (*workers)->startAccepting();
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connectLoopback(port));
  ASSERT_TRUE(eventually([&] { return kept.size() == 3; }));
  EXPECT_EQ((*workers)->connections(), 3u);

  (*workers)->stopAccepting();
  EXPECT_EQ(connectLoopback(port), -1) << "the listener is still open";
  EXPECT_EQ((*workers)->connections(), 3u) << "stopping the accepting ended connections";
  (*workers)->stopAccepting();  // once is enough

  kept.release();
  EXPECT_EQ((*workers)->connections(), 0u);
  for (int fd : clients) ::close(fd);
}

// Serving code that fails before it could keep the connection drops its place.
TEST(Workers, CountDropsWhatServingCodeFailedToKeep) {
  auto listener = net::listenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener);
  std::atomic<int> calls{0};
  auto workers = net::Workers::start(
      1, *listener, [&calls](asio::io_context&, const net::Accepted& a, net::Workers::InFlight) {
        ::close(a.fd);
        ++calls;
        throw std::runtime_error("no memory, say");
      });
  ASSERT_TRUE(workers);
  (*workers)->startAccepting();
  int client = connectLoopback(portOf(*listener));
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  EXPECT_TRUE(eventually([&] { return (*workers)->connections() == 0; }));
  ::close(client);
  (*workers)->stopAccepting();
}

}  // namespace
