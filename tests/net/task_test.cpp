// The coroutine type and the loop that runs it: what a throw, a long run of awaits that
// complete at once, and a loop's end do to the frames.
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/check.h"

#include "net/runtime/alarm.h"
#include "net/runtime/loop.h"
#include "net/runtime/task.h"
#include "net/sockets/conn.h"

using namespace qg;

namespace {

// Counts the frames alive: one in each coroutine below.
struct Alive {
  explicit Alive(int& n) : n(n) { ++n; }
  ~Alive() { --n; }
  int& n;
};

net::Task<int> value(int& alive, int v) {
  Alive a(alive);
  co_return v;
}

// Throws after `suspensions` waits on the loop, `depth` awaits below its caller.
net::Task<int> thrower(net::Loop& loop, int& alive, int depth, int suspensions) {
  Alive a(alive);
  if (depth > 0) co_return co_await thrower(loop, alive, depth - 1, suspensions);
  for (int i = 0; i < suspensions; ++i) {
    net::Alarm alarm(loop);
    alarm.notify();
    co_await alarm.wait(net::Clock::time_point::max());  // notified: at once
    co_await net::sleepUntil(loop, net::Clock::now());   // passed: at once
    net::Pending p;
    loop.schedule(p);  // holds nothing yet: no effect
    co_await net::sleepUntil(loop, net::after(1'000'000));
  }
  throw std::runtime_error("thrown at depth 0");
}

TEST(Task, WhatIsThrownReachesTheAwaiterAndEveryFrameGoes) {
  struct Case {
    int depth, suspensions;
  } cases[] = {{0, 0}, {0, 1}, {3, 0}, {3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "depth " << c.depth << ", suspended " << c.suspensions);
    net::Loop loop;
    int alive = 0;
    std::string caught;
    int after = -1;
    net::spawn(loop, [&]() -> net::Task<void> {
      try {
        int v = co_await thrower(loop, alive, c.depth, c.suspensions);
        caught = "returned " + std::to_string(v);
      } catch (const std::runtime_error& e) {
        caught = e.what();
      }
      after = co_await value(alive, 7);  // the awaiter goes on as usual
    });
    net::runLoop(loop);
    EXPECT_EQ(caught, "thrown at depth 0");
    EXPECT_EQ(after, 7);
    EXPECT_EQ(alive, 0);
    EXPECT_FALSE(loop.busy());
  }
}

// What escapes a spawned coroutine ends it alone: its frames go, the loop and the other
// coroutines go on.
TEST(Task, AThrowOutOfASpawnedCoroutineEndsOnlyIt) {
  net::Loop loop;
  int alive = 0;
  bool otherEnded = false;
  for (int suspensions : {0, 1}) {
    loop.spawn([](net::Loop& loop, int& alive, int s) -> net::Task<void> {
      Alive a(alive);
      co_await thrower(loop, alive, 2, s);
    }(loop, alive, suspensions));
  }
  net::spawn(loop, [&]() -> net::Task<void> {
    co_await net::sleepUntil(loop, net::after(5'000'000));
    otherEnded = true;
  });
  net::runLoop(loop);
  EXPECT_TRUE(otherEnded);
  EXPECT_EQ(alive, 0);
}

net::Task<int> ready(int i) {
  co_return i;
}
net::Task<void> readyVoid() {
  co_return;
}

// Each await starts a frame and each end hands control back by a jump, not a call: a
// run of awaits that complete at once does not deepen the stack, which a call per await
// would overflow long before the end.
TEST(Task, ALongRunOfAwaitsThatCompleteAtOnceKeepsTheStackFlat) {
  constexpr long kAwaits = 2'000'000;
  net::Loop loop;
  long sum = 0;
  net::spawn(loop, [&]() -> net::Task<void> {
    for (long i = 0; i < kAwaits; ++i) {
      int v = co_await ready(int(i & 1));
      sum += v;
      co_await readyVoid();
    }
  });
  net::runLoop(loop);
  EXPECT_EQ(sum, kAwaits / 2);
}

// A loop that ends with coroutines still suspended on it (released and not yet resumed,
// waiting on a socket under a deadline, two awaits deep) destroys them from the top
// down: every frame goes, nothing is resumed, and their connections close.
TEST(Task, ALoopThatEndsDestroysTheCoroutinesSuspendedOnIt) {
  enum class Waits { Alarm, Released, Read, ReadDeep };
  for (Waits w : {Waits::Alarm, Waits::Released, Waits::Read, Waits::ReadDeep}) {
    SCOPED_TRACE(int(w));
    int alive = 0;
    bool resumed = false;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    {
      auto loop = std::make_unique<net::Loop>();
      net::Alarm* exposed = nullptr;
      auto read = [](net::Conn& c, int& alive) -> net::Task<base::Result<size_t>> {
        Alive a(alive);
        char buf[8];
        co_return co_await c.readSome(buf);
      };
      loop->spawn([](net::Loop& loop, Waits w, int fd, int& alive, bool& resumed,
                     net::Alarm*& exposed, auto read) -> net::Task<void> {
        Alive a(alive);
        net::Conn conn(loop, fd, "pair");
        conn.setReadDeadline(net::after(3600'000'000'000));
        if (w == Waits::Alarm || w == Waits::Released) {
          net::Alarm alarm(loop);
          exposed = &alarm;
          co_await alarm.wait(net::Clock::time_point::max());
        } else if (w == Waits::Read) {
          char buf[8];
          auto r = co_await conn.readSome(buf);
          (void)r;
        } else {
          auto r = co_await read(conn, alive);
          (void)r;
        }
        resumed = true;
      }(*loop, w, fds[0], alive, resumed, exposed, read));
      loop->turn(0);
      EXPECT_TRUE(loop->busy());
      EXPECT_EQ(alive, w == Waits::ReadDeep ? 2 : 1);
      if (w == Waits::Released) exposed->notify();  // due in the next turn, which never comes
    }
    EXPECT_FALSE(resumed);
    EXPECT_EQ(alive, 0);
    char c;
    EXPECT_EQ(::read(fds[1], &c, 1), 0) << "the connection is still open";
    ::close(fds[1]);
  }
}

// Waits on p, `rounds` times, noting its id in `order` each time it is resumed and then
// scheduling what `then` names.
net::Task<void> waiter(net::Loop& loop, net::Pending& p, int id, int rounds,
                       std::vector<int>& order, std::vector<net::Pending*> then) {
  for (int i = 0; i < rounds; ++i) {
    co_await p.suspend();
    order.push_back(id);
    for (net::Pending* q : then) loop.schedule(*q);
  }
}

// The loop's due list: what is scheduled resumes once, in the order scheduled and within
// the turn, also when scheduled by a coroutine resumed in it; a Pending destroyed while
// scheduled leaves the list, and the rest resume as if it had never been there.
TEST(Loop, TheDueListResumesWhatIsScheduledOnceEachInOrder) {
  struct Case {
    const char* name;
    std::vector<int> scheduled;
    std::vector<int> destroyed;  // their Pendings destroyed while scheduled
    std::vector<std::pair<int, int>> schedulesWhenResumed;
    int waitsTwice;  // -1: none does
    std::vector<int> want;
  } cases[] = {
      {"once each, in order", {2, 0, 1}, {}, {}, -1, {2, 0, 1}},
      {"scheduled twice", {0, 1, 0}, {}, {}, -1, {0, 1}},
      {"the first destroyed", {0, 1, 2}, {0}, {}, -1, {1, 2}},
      {"one in the middle destroyed", {0, 1, 2}, {1}, {}, -1, {0, 2}},
      {"the last destroyed", {0, 1, 2}, {2}, {}, -1, {0, 1}},
      {"the only one destroyed", {0}, {0}, {}, -1, {}},
      {"all destroyed", {0, 1, 2}, {1, 0, 2}, {}, -1, {}},
      {"scheduled by one resumed: after those due already", {0, 1}, {}, {{0, 2}}, -1, {0, 1, 2}},
      {"waits again, and one resumed after it schedules it", {0, 1}, {}, {{1, 0}}, 0, {0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kWaiters = 3;
    std::vector<std::unique_ptr<net::Pending>> pending;
    for (int i = 0; i < kWaiters; ++i) pending.push_back(std::make_unique<net::Pending>());
    std::vector<int> order;
    net::Loop loop;
    for (int i = 0; i < kWaiters; ++i) {
      std::vector<net::Pending*> then;
      for (auto [resumed, scheduled] : c.schedulesWhenResumed)
        if (resumed == i) then.push_back(pending[scheduled].get());
      loop.spawn(waiter(loop, *pending[i], i, i == c.waitsTwice ? 2 : 1, order, then));
    }
    for (int i : c.scheduled) loop.schedule(*pending[i]);
    for (int i : c.destroyed) pending[i].reset();
    loop.turn(0);
    EXPECT_EQ(order, c.want);
  }
}

#ifdef QG_CHECKED
// In the checked builds a broken invariant of the loop's ends the process, saying which:
// a post runs during dispatch, where nothing may resume and no descriptor may close.
TEST(LoopDeathTest, WhatBreaksAnInvariantOfTheLoopAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        net::Loop loop;
        loop.post([&] { net::spawn(loop, []() -> net::Task<void> { co_return; }); });
        loop.turn(0);
      },
      "invariant broken: nothing resumes during dispatch");
  EXPECT_DEATH(
      {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
        net::Loop loop;
        auto conn = std::make_unique<net::Conn>(loop, fds[0], "pair");
        loop.post([&] { conn.reset(); });
        loop.turn(0);
      },
      "invariant broken: a descriptor is closed only outside dispatch");
}
#endif

}  // namespace
