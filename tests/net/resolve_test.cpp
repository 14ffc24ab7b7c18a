// The resolver's threads, with a stand-in lookup whose timing each test holds.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <pthread.h>
#include <csignal>

#include "net/resolver/resolve.h"
#include "net/runtime/loop.h"

using namespace qg;
using namespace std::chrono_literals;

namespace {

// One endpoint, as a stand-in lookup finds it.
net::Endpoints loopbackOne(uint16_t port = 1) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return net::Endpoints{net::Endpoint(reinterpret_cast<const sockaddr*>(&sa), sizeof sa)};
}

uint16_t portOf(const net::Endpoint& ep) {
  return ntohs(reinterpret_cast<const sockaddr_in*>(ep.data())->sin_port);
}

// A stand-in lookup that holds every caller until it is opened (or, so that no test
// hangs, for five seconds), and counts who came.
class Gate {
 public:
  net::Resolver::Lookup lookup() {
    return
        [this](const std::string& host, const std::string& port) -> base::Result<net::Endpoints> {
          std::unique_lock lock(mu_);
          hosts_.push_back(port == "1" ? host : host + ":" + port);
          ++inside_;
          changed_.notify_all();
          bool opened = changed_.wait_for(lock, 5s, [&] { return open_; });
          if (!opened) return base::fail("gate never opened");
          return loopbackOne();
        };
  }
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
  std::vector<std::string> hosts_;
};

struct Outcome {
  std::optional<base::Status> status;
  net::Endpoints endpoints;
  std::thread::id thread;
};

// A lookup that ended with the stand-in's one endpoint.
::testing::AssertionResult resolvedOne(const Outcome& got) {
  if (!got.status) return ::testing::AssertionFailure() << "no result";
  if (!*got.status) return ::testing::AssertionFailure() << got.status->error().msg;
  if (got.endpoints.size() != 1)
    return ::testing::AssertionFailure() << got.endpoints.size() << " endpoints";
  return ::testing::AssertionSuccess();
}

void spawnLookup(net::Loop& loop, net::Resolver& resolver, std::string host,
                 net::Clock::time_point deadline, Outcome& got, std::string port = "1") {
  net::spawn(loop, [&loop, &resolver, host, port, deadline, &got]() -> net::Task<void> {
    auto status = co_await resolver.resolve(loop, host, port, deadline, got.endpoints);
    got.status = status;
    got.thread = std::this_thread::get_id();
  });
}

TEST(Resolver, ALookupPastItsDeadlineFailsAtOnceAndItsLateResultIsDropped) {
  Gate gate;
  {
    net::Resolver resolver(1, gate.lookup());
    net::Loop loop;
    Outcome late;
    spawnLookup(loop, resolver, "slow", net::after(50'000'000), late);
    net::runLoop(loop);
    ASSERT_TRUE(late.status);
    ASSERT_FALSE(*late.status);
    EXPECT_EQ(late.status->error().msg, net::kTimeout);
    // The late result finds its requester gone; the thread is free for the next.
    gate.open();
    Outcome next;
    spawnLookup(loop, resolver, "next", net::Clock::time_point::max(), next);
    net::runLoop(loop);
    EXPECT_TRUE(resolvedOne(next));
    EXPECT_EQ(next.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(gate.hosts(), (std::vector<std::string>{"slow", "next"}));
}

TEST(Resolver, ALookupWhoseRequesterLeftWhileItWaitedForAThreadNeverRuns) {
  Gate gate;
  {
    net::Resolver resolver(1, gate.lookup());
    net::Loop loop;
    Outcome first, queued;
    spawnLookup(loop, resolver, "first", net::Clock::time_point::max(), first);
    spawnLookup(loop, resolver, "queued", net::after(50'000'000), queued);
    ASSERT_TRUE(gate.waitInside(1));
    for (auto end = net::Clock::now() + 2s; !queued.status && net::Clock::now() < end;)
      loop.turn(10);
    ASSERT_TRUE(queued.status);
    EXPECT_EQ(queued.status->error().msg, net::kTimeout);
    gate.open();
    net::runLoop(loop);
    ASSERT_TRUE(first.status);
    EXPECT_TRUE(*first.status);
  }
  EXPECT_EQ(gate.hosts(), std::vector<std::string>{"first"});
}

TEST(Resolver, AResultForACoroutineDestroyedWithItsLoopTouchesNothing) {
  Gate gate;
  {
    net::Resolver resolver(1, gate.lookup());
    {
      net::Loop loop;
      Outcome gone;
      spawnLookup(loop, resolver, "gone", net::Clock::time_point::max(), gone);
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
        return loopbackOne();
      });
  net::Loop loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Outcome got;
    spawnLookup(loop, resolver, c.host, net::after(5'000'000'000), got);
    net::runLoop(loop);
    ASSERT_TRUE(got.status);
    ASSERT_FALSE(*got.status);
    EXPECT_EQ(got.status->error().msg, c.want);
  }
  Outcome next;
  spawnLookup(loop, resolver, "next", net::after(5'000'000'000), next);
  net::runLoop(loop);
  ASSERT_TRUE(next.status);
  EXPECT_TRUE(*next.status);
}

TEST(Resolver, LookupsOfDifferentNamesRunSideBySideUpToItsThreads) {
  // The lookups are all under way at the same time before any returns; the
  // requesters of a name already being looked up add none.
  constexpr size_t kLookups = 3;
  Gate gate;
  std::vector<std::string> hosts;
  {
    net::Resolver resolver(kLookups, gate.lookup());
    net::Loop loop;
    std::vector<Outcome> got(6);
    spawnLookup(loop, resolver, "h", net::Clock::time_point::max(), got[0]);
    spawnLookup(loop, resolver, "h", net::Clock::time_point::max(), got[1]);
    spawnLookup(loop, resolver, "h", net::Clock::time_point::max(), got[2], "2");
    spawnLookup(loop, resolver, "g", net::Clock::time_point::max(), got[3]);
    spawnLookup(loop, resolver, "h", net::Clock::time_point::max(), got[4], "2");
    spawnLookup(loop, resolver, "g", net::Clock::time_point::max(), got[5]);
    EXPECT_TRUE(gate.waitInside(kLookups));
    gate.open();
    net::runLoop(loop);
    for (const auto& g : got) {
      EXPECT_TRUE(resolvedOne(g));
    }
    hosts = gate.hosts();
  }
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{"g", "h", "h:2"}));
}

// Requesters of a name whose lookup is running, or queued behind a busy thread, wait
// for that lookup: one call, a result for each.
TEST(Resolver, RequestersOfANameInFlightShareItsLookup) {
  Gate gate;
  std::vector<Outcome> got(7);
  {
    net::Resolver resolver(1, gate.lookup());
    net::Loop loop;
    spawnLookup(loop, resolver, "running", net::Clock::time_point::max(), got[0]);
    ASSERT_TRUE(gate.waitInside(1));
    for (size_t i = 1; i < got.size(); ++i)
      spawnLookup(loop, resolver, i % 2 ? "running" : "queued", net::Clock::time_point::max(),
                  got[i]);
    gate.open();
    net::runLoop(loop);
  }
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(resolvedOne(got[i]));
  }
  EXPECT_EQ(gate.hosts(), (std::vector<std::string>{"running", "queued"}));
}

// Each requester gets the shared result on its own thread.
TEST(Resolver, RequestersOnOtherThreadsEachGetTheSharedResultOnTheirOwn) {
  constexpr size_t kThreads = 3;
  Gate gate;
  {
    net::Resolver resolver(kThreads, gate.lookup());
    std::vector<std::unique_ptr<net::Loop>> loops;
    std::vector<Outcome> got(kThreads);
    for (size_t i = 0; i < kThreads; ++i) {
      loops.push_back(std::make_unique<net::Loop>());
      spawnLookup(*loops[i], resolver, "shared", net::Clock::time_point::max(), got[i]);
    }
    ASSERT_TRUE(gate.waitInside(1));
    std::vector<std::thread::id> ran(kThreads);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        ran[i] = std::this_thread::get_id();
        net::runLoop(*loops[i]);
      });
    gate.open();
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < kThreads; ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(resolvedOne(got[i]));
      EXPECT_EQ(got[i].thread, ran[i]);
    }
  }
  EXPECT_EQ(gate.hosts(), std::vector<std::string>{"shared"});
}

// A requester that leaves, the one that started the lookup or a later one, whether the
// lookup runs or waits for a thread, leaves it to the others.
TEST(Resolver, ARequesterThatLeavesDoesNotCancelTheSharedLookup) {
  struct Case {
    const char* name;
    bool queued;        // behind a busy thread
    bool earlyIsFirst;  // the one that leaves started the lookup
  } cases[] = {
      {"running, its starter leaves", false, true},
      {"running, a later one leaves", false, false},
      {"queued, its starter leaves", true, true},
      {"queued, a later one leaves", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    Outcome busy, early, stays;
    {
      net::Resolver resolver(1, gate.lookup());
      net::Loop loop;
      if (c.queued) {
        spawnLookup(loop, resolver, "busy", net::Clock::time_point::max(), busy);
        ASSERT_TRUE(gate.waitInside(1));
      }
      auto soon = net::after(50'000'000);
      if (c.earlyIsFirst) spawnLookup(loop, resolver, "name", soon, early);
      spawnLookup(loop, resolver, "name", net::Clock::time_point::max(), stays);
      if (!c.earlyIsFirst) spawnLookup(loop, resolver, "name", soon, early);
      ASSERT_TRUE(gate.waitInside(1));
      for (auto end = net::Clock::now() + 200ms; net::Clock::now() < end;) loop.turn(10);
      ASSERT_TRUE(early.status);
      EXPECT_EQ(early.status->error().msg, net::kTimeout);
      EXPECT_FALSE(stays.status);
      gate.open();
      net::runLoop(loop);
      EXPECT_TRUE(resolvedOne(stays));
    }
    auto want =
        c.queued ? std::vector<std::string>{"busy", "name"} : std::vector<std::string>{"name"};
    EXPECT_EQ(gate.hosts(), want);
  }
}

// Nothing is kept: once a lookup has ended, the next requester of the name starts one.
TEST(Resolver, ARequestAfterTheSharedResultLooksUpAgain) {
  Gate gate;
  {
    net::Resolver resolver(2, gate.lookup());
    net::Loop loop;
    Outcome a, b;
    spawnLookup(loop, resolver, "again", net::Clock::time_point::max(), a);
    spawnLookup(loop, resolver, "again", net::Clock::time_point::max(), b);
    ASSERT_TRUE(gate.waitInside(1));
    gate.open();
    net::runLoop(loop);
    ASSERT_TRUE(a.status && b.status);
    EXPECT_TRUE(*a.status && *b.status);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      Outcome next;
      spawnLookup(loop, resolver, "again", net::Clock::time_point::max(), next);
      net::runLoop(loop);
      ASSERT_TRUE(next.status);
      EXPECT_TRUE(*next.status);
    }
  }
  EXPECT_EQ(gate.hosts(), (std::vector<std::string>{"again", "again", "again"}));
}

// More lookups at once than the resolver has threads: the first ones hold every thread
// until all are busy, the rest wait their turn, and every result comes back to the
// requester's own loop, woken through its one descriptor.
TEST(Resolver, MoreLookupsThanThreadsAllComeBackToTheirLoop) {
  constexpr size_t kThreads = 8, kLookups = 20;
  Gate gate;
  {
    net::Resolver resolver(kThreads, gate.lookup());
    net::Loop loop;
    std::vector<Outcome> got(kLookups);
    for (size_t i = 0; i < kLookups; ++i)  // names of their own: none shares a lookup
      spawnLookup(loop, resolver, "h" + std::to_string(i), net::after(10'000'000'000), got[i]);
    ASSERT_TRUE(gate.waitInside(kThreads));
    gate.open();
    net::runLoop(loop);
    for (const auto& g : got) {
      EXPECT_TRUE(resolvedOne(g));
      EXPECT_EQ(g.thread, std::this_thread::get_id());
    }
  }
  EXPECT_EQ(gate.hosts().size(), kLookups);
}

// No thread to be had for a lookup: its requester fails at once with the reason, and
// the name is not left to a lookup that nothing would run; the next requester of it
// starts one anew.
TEST(Resolver, ALookupWithNoThreadFailsAndLeavesTheNameFree) {
  Gate gate;
  gate.open();
  std::atomic<int> refusals{1};
  net::Resolver resolver(1, gate.lookup(), [&](std::function<void()> work) {
    if (refusals-- > 0)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    net::Resolver::startDetached(std::move(work));
  });
  net::Loop loop;
  Outcome refused, next;
  spawnLookup(loop, resolver, "h", net::after(5'000'000'000), refused);
  net::runLoop(loop);
  ASSERT_TRUE(refused.status);
  ASSERT_FALSE(*refused.status);
  EXPECT_EQ(refused.status->error().msg.rfind("lookup h: ", 0), 0u) << refused.status->error().msg;
  spawnLookup(loop, resolver, "h", net::after(5'000'000'000), next);
  net::runLoop(loop);
  EXPECT_TRUE(resolvedOne(next));
  EXPECT_EQ(gate.hosts(), std::vector<std::string>{"h"});
}

// A stand-in lookup that holds each call until the test answers it (or, so that no
// test hangs, for five seconds): call i finds an endpoint of port i + 1, or fails.
class Held {
 public:
  net::Resolver::Lookup lookup() {
    return [this](const std::string&, const std::string&) -> base::Result<net::Endpoints> {
      std::unique_lock lock(mu_);
      size_t call = calls_++;
      changed_.notify_all();
      bool answered = changed_.wait_for(lock, 5s, [&] { return all_ || answers_.contains(call); });
      if (!answered || !answers_.contains(call) || !answers_[call])
        return base::fail("call " + std::to_string(call) + " failed");
      return loopbackOne(uint16_t(call + 1));
    };
  }
  bool waitCalls(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return calls_ >= n; });
  }
  void answer(size_t call, bool found) {
    std::lock_guard lock(mu_);
    answers_[call] = found;
    changed_.notify_all();
  }
  // Every call still held fails.
  void answerAll() {
    std::lock_guard lock(mu_);
    all_ = true;
    changed_.notify_all();
  }
  size_t calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  size_t calls_ = 0;
  std::map<size_t, bool> answers_;
  bool all_ = false;
};

// A running lookup takes requesters of its name only in its share window: past that the
// next one starts a lookup of its own, which those right after it share, and never more
// lookups than threads. The first endpoints found answer every requester of the name,
// whichever lookup each waits for; a failure answers only its own lookup's.
TEST(Resolver, ALookupPastItsShareWindowTakesNoMoreRequesters) {
  constexpr auto kWindow = 200ms;
  enum Op { kAsk, kAge, kCalls, kFound, kFails };
  struct Step {
    Op op;
    size_t n = 0;               // kCalls: how many have come; kFound, kFails: which call ends
    const char* answered = "";  // kFound, kFails: whom it answers, a letter each, in asking order
  };
  struct Case {
    const char* name;
    size_t threads;
    std::vector<Step> steps;
    size_t calls;
  };
  const Case cases[] = {
      {"in the window, a requester shares the running lookup",
       2,
       {{kAsk}, {kCalls, 1}, {kAsk}, {kFound, 0, "ab"}},
       1},
      {"past it, a requester starts its own, whose endpoints answer both",
       2,
       {{kAsk}, {kCalls, 1}, {kAge}, {kAsk}, {kCalls, 2}, {kFound, 1, "ab"}, {kFound, 0}},
       2},
      {"past it, requesters at once start one lookup",
       4,
       {{kAsk},
        {kCalls, 1},
        {kAge},
        {kAsk},
        {kAsk},
        {kAsk},
        {kCalls, 2},
        {kFound, 1, "abcd"},
        {kFound, 0}},
       2},
      {"every thread stuck: later requesters share one queued lookup, dropped once answered",
       2,
       {{kAsk},
        {kCalls, 1},
        {kAge},
        {kAsk},
        {kCalls, 2},
        {kAge},
        {kAsk},
        {kAge},
        {kAsk},
        {kFound, 0, "abcd"},
        {kFound, 1}},
       2},
      {"its one thread stuck: later requesters share one queued lookup, however long it waits",
       1,
       {{kAsk},
        {kCalls, 1},
        {kAge},
        {kAsk},
        {kAge},
        {kAsk},
        {kFails, 0, "a"},
        {kCalls, 2},
        {kFails, 1, "bc"}},
       2},
      {"the older lookup fails: its own requesters alone",
       2,
       {{kAsk}, {kCalls, 1}, {kAge}, {kAsk}, {kCalls, 2}, {kFails, 0, "a"}, {kFound, 1, "b"}},
       2},
      {"the newer lookup fails: the older one's requesters wait for theirs",
       2,
       {{kAsk}, {kCalls, 1}, {kAge}, {kAsk}, {kCalls, 2}, {kFails, 1, "b"}, {kFound, 0, "a"}},
       2},
  };
  auto run = [&](const Case& c) {
    Held held;
    net::Resolver resolver(c.threads, held.lookup(), net::Resolver::startDetached, kWindow);
    struct Release {
      Held& held;
      ~Release() { held.answerAll(); }
    } release{held};
    std::deque<Outcome> asked;
    std::vector<bool> done;
    net::Loop loop;
    for (const Step& step : c.steps) {
      switch (step.op) {
        case kAsk:
          spawnLookup(loop, resolver, "h", net::Clock::time_point::max(), asked.emplace_back());
          done.push_back(false);
          break;
        case kAge:
          std::this_thread::sleep_for(kWindow + 50ms);
          break;
        case kCalls:
          ASSERT_TRUE(held.waitCalls(step.n)) << held.calls() << " calls, not " << step.n;
          break;
        case kFound:
        case kFails: {
          SCOPED_TRACE("call " + std::to_string(step.n) + " ends");
          held.answer(step.n, step.op == kFound);
          const std::string want = step.answered;
          auto answered = [&] {
            for (char who : want)
              if (!asked[who - 'a'].status) return false;
            return true;
          };
          for (auto end = net::Clock::now() + 5s; !answered() && net::Clock::now() < end;)
            loop.turn(10);
          // Room for a wrong answer to come too.
          for (auto end = net::Clock::now() + 20ms; net::Clock::now() < end;) loop.turn(5);
          for (size_t i = 0; i < asked.size(); ++i) {
            const char who = char('a' + i);
            SCOPED_TRACE(std::string("requester ") + who);
            const Outcome& got = asked[i];
            if (want.find(who) == std::string::npos) {
              EXPECT_TRUE(done[i] || !got.status);
              continue;
            }
            done[i] = true;
            ASSERT_TRUE(got.status);
            if (step.op == kFound) {
              ASSERT_TRUE(resolvedOne(got));
              EXPECT_EQ(portOf(got.endpoints[0]), step.n + 1);
            } else {
              ASSERT_FALSE(*got.status);
              EXPECT_EQ(got.status->error().msg, "call " + std::to_string(step.n) + " failed");
            }
          }
          break;
        }
      }
    }
    EXPECT_EQ(std::count(done.begin(), done.end(), true), ptrdiff_t(done.size()));
    EXPECT_EQ(held.calls(), c.calls);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// A resolver that loses every query for a while: a lookup begun then waits for the
// stub resolver's retry; one begun after it is answered at once. Asked steadily
// through the loss, as a busy service asks, a request that comes once the resolver
// answers again still gets its answer long before the first lost lookup's retry, with
// threads enough for a lookup every window until the retry, as the service has.
TEST(Resolver, ARequestAfterALongLossIsAnsweredBeforeTheRetries) {
  constexpr std::chrono::milliseconds kWindow = 50ms, kDeaf = 800ms, kRetry = 3s, kEvery = 20ms;
  constexpr size_t kThreads = kRetry / kWindow + 4;
  const auto t0 = net::Clock::now();
  std::atomic<int> stuck{0};
  auto lookup = [&](const std::string&, const std::string&) -> base::Result<net::Endpoints> {
    const auto began = net::Clock::now();
    if (began < t0 + kDeaf) {
      ++stuck;
      std::this_thread::sleep_until(began + kRetry);
    }
    return loopbackOne();
  };
  {
    net::Resolver resolver(kThreads, lookup, net::Resolver::startDetached, kWindow);
    net::Loop loop;
    std::deque<Outcome> asked;
    std::deque<std::optional<net::Clock::time_point>> answeredAt;
    auto ask = [&] {
      auto& got = asked.emplace_back();
      auto& at = answeredAt.emplace_back();
      net::spawn(loop, [&loop, &resolver, &got, &at]() -> net::Task<void> {
        got.status =
            co_await resolver.resolve(loop, "h", "1", net::Clock::time_point::max(), got.endpoints);
        at = net::Clock::now();
      });
    };
    // Through the loss; then once the last lookup begun in it is past its window.
    for (auto next = t0; next < t0 + kDeaf; next += kEvery) {
      while (net::Clock::now() < next) loop.turn(1);
      ask();
    }
    while (net::Clock::now() < t0 + kDeaf + kWindow + kEvery) loop.turn(1);
    const auto late = net::Clock::now();
    ask();
    Outcome& last = asked.back();
    for (auto end = t0 + kRetry + 1s; !last.status && net::Clock::now() < end;) loop.turn(5);
    ASSERT_TRUE(last.status);
    EXPECT_TRUE(resolvedOne(last));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(*answeredAt.back() - late);
    EXPECT_LT(took, kRetry / 2) << "waited " << took.count() << " ms with " << stuck.load()
                                << " lookups stuck on the loss";
    net::runLoop(loop);
  }
}

// No memory to start a thread: the requester sees the failure, and the calling
// thread's signal mask is as it was.
TEST(Resolver, NoMemoryForAThreadLeavesTheSignalMaskAsItWas) {
  Gate gate;
  gate.open();
  net::Resolver resolver(1, gate.lookup(), [](std::function<void()>) { throw std::bad_alloc(); });
  sigset_t before, after;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  net::Loop loop;
  bool threw = false;
  Outcome got;
  net::spawn(loop, [&]() -> net::Task<void> {
    try {
      got.status =
          co_await resolver.resolve(loop, "h", "1", net::after(1'000'000'000), got.endpoints);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
  });
  net::runLoop(loop);
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_TRUE(threw || (got.status && !*got.status));
  EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM)) << "SIGTERM left blocked";
  EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT)) << "SIGINT left blocked";
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
