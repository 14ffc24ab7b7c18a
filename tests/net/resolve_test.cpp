// The resolver's threads, with a stand-in lookup whose timing each test holds.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "net/loop.h"
#include "net/resolve.h"

using namespace qg;
using namespace std::chrono_literals;

namespace {

// A stand-in lookup that holds every caller until it is opened (or, so that no test
// hangs, for five seconds), and counts who came.
class Gate {
 public:
  net::Resolver::Lookup lookup() {
    return [this](const std::string& host, const std::string&) -> base::Result<net::Endpoints> {
      std::unique_lock lock(mu_);
      hosts_.push_back(host);
      ++inside_;
      changed_.notify_all();
      bool opened = changed_.wait_for(lock, 5s, [&] { return open_ || inside_ >= openAt_; });
      if (!opened) return base::fail("gate never opened");
      return net::Endpoints{asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 1)};
    };
  }
  // Opens once this many callers wait at the same time.
  void openAt(size_t n) { openAt_ = n; }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitInside(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return inside_ >= n; });
  }
  std::vector<std::string> hosts() {
    std::lock_guard lock(mu_);
    return hosts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  size_t inside_ = 0;
  size_t openAt_ = size_t(-1);
  std::vector<std::string> hosts_;
};

struct Outcome {
  std::optional<base::Status> status;
  net::Endpoints endpoints;
  std::thread::id thread;
};

void spawnLookup(asio::io_context& ctx, net::Resolver& resolver, std::string host,
                 net::Clock::time_point deadline, Outcome& got) {
  asio::co_spawn(
      ctx,
      [&resolver, host, deadline, &got]() -> asio::awaitable<void> {
        auto status = co_await resolver.resolve(host, "1", deadline, got.endpoints);
        got.status = status;
        got.thread = std::this_thread::get_id();
      },
      asio::detached);
}

TEST(Resolver, ALookupPastItsDeadlineFailsAtOnceAndItsLateResultIsDropped) {
  Gate gate;
  {
    net::Resolver resolver(1, gate.lookup());
    asio::io_context ctx;
    Outcome late;
    spawnLookup(ctx, resolver, "slow", net::after(50'000'000), late);
    net::runLoop(ctx);
    ASSERT_TRUE(late.status);
    ASSERT_FALSE(*late.status);
    EXPECT_EQ(late.status->error().msg, net::kTimeout);
    // The late result finds its requester gone; the thread is free for the next.
    gate.open();
    Outcome next;
    spawnLookup(ctx, resolver, "next", net::Clock::time_point::max(), next);
    ctx.restart();
    net::runLoop(ctx);
    ASSERT_TRUE(next.status);
    EXPECT_TRUE(*next.status);
    EXPECT_EQ(next.endpoints.size(), 1u);
    EXPECT_EQ(next.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(gate.hosts(), (std::vector<std::string>{"slow", "next"}));
}

TEST(Resolver, ALookupWhoseRequesterLeftWhileItWaitedForAThreadNeverRuns) {
  Gate gate;
  {
    net::Resolver resolver(1, gate.lookup());
    asio::io_context ctx;
    Outcome first, queued;
    spawnLookup(ctx, resolver, "first", net::Clock::time_point::max(), first);
    spawnLookup(ctx, resolver, "queued", net::after(50'000'000), queued);
    ctx.poll();
    ASSERT_TRUE(gate.waitInside(1));
    for (auto end = net::Clock::now() + 2s; !queued.status && net::Clock::now() < end;)
      net::Loop::of(ctx).turn(ctx, 10);
    ASSERT_TRUE(queued.status);
    EXPECT_EQ(queued.status->error().msg, net::kTimeout);
    gate.open();
    net::runLoop(ctx);
    ASSERT_TRUE(first.status);
    EXPECT_TRUE(*first.status);
  }
  EXPECT_EQ(gate.hosts(), std::vector<std::string>{"first"});
}

TEST(Resolver, AResultForACoroutineDestroyedWithItsContextTouchesNothing) {
  Gate gate;
  {
    net::Resolver resolver(1, gate.lookup());
    {
      asio::io_context ctx;
      Outcome gone;
      spawnLookup(ctx, resolver, "gone", net::Clock::time_point::max(), gone);
      ctx.poll();
      ASSERT_TRUE(gate.waitInside(1));
    }
    gate.open();
  }
  EXPECT_EQ(gate.hosts(), std::vector<std::string>{"gone"});
}

// A lookup that throws fails its requester, as any failed lookup does, and leaves the
// thread serving the next one.
TEST(Resolver, ALookupThatThrowsFailsItsRequester) {
  struct Case {
    const char* host;
    std::string want;
  } cases[] = {
      {"bad-alloc", "lookup bad-alloc: std::bad_alloc"},
      {"not-an-exception", "lookup failed"},
  };
  net::Resolver resolver(
      1, [](const std::string& host, const std::string&) -> base::Result<net::Endpoints> {
        if (host == "bad-alloc") throw std::bad_alloc();
        if (host == "not-an-exception") throw 7;
        return net::Endpoints{asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 1)};
      });
  asio::io_context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Outcome got;
    spawnLookup(ctx, resolver, c.host, net::after(5'000'000'000), got);
    ctx.restart();
    net::runLoop(ctx);
    ASSERT_TRUE(got.status);
    ASSERT_FALSE(*got.status);
    EXPECT_EQ(got.status->error().msg, c.want);
  }
  Outcome next;
  spawnLookup(ctx, resolver, "next", net::after(5'000'000'000), next);
  ctx.restart();
  net::runLoop(ctx);
  ASSERT_TRUE(next.status);
  EXPECT_TRUE(*next.status);
}

TEST(Resolver, LookupsRunSideBySideUpToItsThreads) {
  // Each lookup returns only once all of them are under way at the same time.
  constexpr size_t kLookups = 3;
  Gate gate;
  gate.openAt(kLookups);
  net::Resolver resolver(kLookups, gate.lookup());
  asio::io_context ctx;
  std::vector<Outcome> got(kLookups);
  for (auto& g : got) spawnLookup(ctx, resolver, "h", net::Clock::time_point::max(), g);
  net::runLoop(ctx);
  for (const auto& g : got) {
    ASSERT_TRUE(g.status);
    EXPECT_TRUE(*g.status) << g.status->error().msg;
  }
}

// More lookups at once than the resolver has threads: the first ones hold every thread
// until all are busy, the rest wait their turn, and every result comes back to the
// requester's own loop, woken through its one descriptor.
TEST(Resolver, MoreLookupsThanThreadsAllComeBackToTheirLoop) {
  constexpr size_t kThreads = 8, kLookups = 20;
  Gate gate;
  gate.openAt(kThreads);
  net::Resolver resolver(kThreads, gate.lookup());
  asio::io_context ctx;
  std::vector<Outcome> got(kLookups);
  for (auto& g : got) spawnLookup(ctx, resolver, "h", net::after(10'000'000'000), g);
  net::runLoop(ctx);
  for (const auto& g : got) {
    ASSERT_TRUE(g.status);
    EXPECT_TRUE(*g.status) << g.status->error().msg;
    EXPECT_EQ(g.endpoints.size(), 1u);
    EXPECT_EQ(g.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(gate.hosts().size(), kLookups);
}

}  // namespace
