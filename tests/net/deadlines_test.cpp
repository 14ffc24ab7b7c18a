// The deadline queue alone: entries that record when they are told a deadline passed.
#include "net/runtime/deadlines.h"

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "net/runtime/loop.h"

using namespace qg;
using namespace std::chrono_literals;

namespace {

struct Entry final : net::Deadlined {
  Entry(int id, std::vector<int>& passed) : id(id), passed(passed) {}
  void deadlinePassed() override { passed.push_back(id); }
  int id;
  std::vector<int>& passed;
};

// Far enough ahead that no loop's wait would end at them while a test drives expire().
net::Clock::time_point base() {
  static const net::Clock::time_point b = net::Clock::now() + 1h;
  return b;
}
net::Clock::time_point at(int ms) {
  return ms < 0 ? net::Clock::time_point::max() : base() + std::chrono::milliseconds(ms);
}

TEST(DeadlineQueue, EachEntryIsToldWhenEitherDeadlinePasses) {
  struct Case {
    const char* name;
    int readMs, writeMs;    // -1: none
    int movedReadMs;        // -2: not moved; -1: cleared
    std::vector<int> told;  // expire() at these ms, in turn: how often the entry was told
    std::vector<int> expireAtMs;
  } cases[] = {
      {"read only", 100, -1, -2, {0, 1, 1}, {99, 100, 500}},
      {"write only", -1, 100, -2, {0, 1}, {99, 100}},
      {"both, read first", 100, 200, -2, {1, 1, 2}, {150, 199, 200}},
      {"both at once", 100, 100, -2, {1, 1}, {100, 1000}},
      {"moved later", 100, -1, 300, {0, 1}, {299, 300}},
      {"moved earlier", 300, -1, 100, {1, 1}, {100, 299}},
      {"cleared", 100, -1, -1, {0}, {1000}},
      {"none", -1, -1, -2, {0}, {1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::DeadlineQueue queue;
    std::vector<int> passed;
    Entry e(1, passed);
    e.readDeadline = at(c.readMs);
    e.writeDeadline = at(c.writeMs);
    queue.changed(e);
    if (c.movedReadMs != -2) {
      e.readDeadline = at(c.movedReadMs);
      queue.changed(e);
    }
    for (size_t i = 0; i < c.expireAtMs.size(); ++i) {
      queue.expire(at(c.expireAtMs[i]));
      EXPECT_EQ(passed.size(), size_t(c.told[i])) << "at " << c.expireAtMs[i] << " ms";
    }
    queue.remove(e);
    EXPECT_EQ(queue.size(), 0u);
  }
}

TEST(DeadlineQueue, ADeadlineAlreadyPassedIsToldAtOnceAndNotQueued) {
  net::DeadlineQueue queue;
  std::vector<int> passed;
  Entry e(7, passed);
  e.readDeadline = net::Clock::now() - 1s;
  queue.changed(e);
  EXPECT_EQ(passed, std::vector<int>{7});
  EXPECT_EQ(queue.size(), 0u);
  // A write deadline ahead queues it; the passed read deadline is told again.
  e.writeDeadline = at(10);
  queue.changed(e);
  EXPECT_EQ(passed, (std::vector<int>{7, 7}));
  EXPECT_EQ(queue.size(), 1u);
  queue.remove(e);
}

// An entry taken out and given the same deadlines again is queued again.
TEST(DeadlineQueue, RemovedThenChangedIsQueuedAgain) {
  net::DeadlineQueue queue;
  std::vector<int> passed;
  Entry e(3, passed);
  e.readDeadline = at(100);
  queue.changed(e);
  queue.remove(e);
  EXPECT_EQ(queue.size(), 0u);
  queue.changed(e);
  EXPECT_EQ(queue.size(), 1u);
  queue.expire(at(100));
  EXPECT_EQ(passed, std::vector<int>{3});
  queue.remove(e);
}

// Many entries, moved and removed at random: expire() tells each at its own time, in
// the order of the deadlines, and none that left.
TEST(DeadlineQueue, EntriesAreToldInTheOrderOfTheirDeadlines) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    net::DeadlineQueue queue;
    std::vector<int> passed;
    std::vector<std::unique_ptr<Entry>> entries;
    std::vector<int> dueMs;  // -1: removed
    for (int i = 0; i < 300; ++i) {
      entries.push_back(std::make_unique<Entry>(i, passed));
      dueMs.push_back(int(rng() % 1000));
      entries[i]->readDeadline = at(dueMs[i]);
      queue.changed(*entries[i]);
    }
    for (int k = 0; k < 200; ++k) {
      int i = int(rng() % entries.size());
      if (rng() % 3 == 0) {
        queue.remove(*entries[i]);
        dueMs[i] = -1;
      } else {
        dueMs[i] = int(rng() % 1000);
        entries[i]->readDeadline = at(dueMs[i]);
        queue.changed(*entries[i]);
      }
    }
    for (int ms = 0; ms < 1000 + 7; ms += 7) {
      passed.clear();
      queue.expire(at(ms));
      std::vector<int> want;
      for (size_t i = 0; i < dueMs.size(); ++i)
        if (dueMs[i] >= 0 && dueMs[i] <= ms && dueMs[i] > ms - 7) want.push_back(int(i));
      auto byDue = [&](int a, int b) { return dueMs[a] < dueMs[b]; };
      EXPECT_TRUE(std::is_sorted(passed.begin(), passed.end(), byDue)) << "at " << ms;
      std::sort(want.begin(), want.end());
      std::sort(passed.begin(), passed.end());
      EXPECT_EQ(passed, want) << "at " << ms;
    }
    EXPECT_EQ(queue.size(), 0u);
  }
}

// On a running loop the wait's time-out does the telling, each at its deadline; with
// nothing left to wait for, runLoop returns.
TEST(DeadlineQueue, TheLoopTellsEachAtItsDeadline) {
  net::Loop loop;
  auto& queue = loop.deadlines();
  std::vector<int> passed;
  std::vector<net::Clock::duration> when;
  struct Timed final : net::Deadlined {
    Timed(int id, std::vector<int>& p, std::vector<net::Clock::duration>& w,
          net::Clock::time_point start)
        : id(id), passed(p), when(w), start(start) {}
    void deadlinePassed() override {
      passed.push_back(id);
      when.push_back(net::Clock::now() - start);
    }
    int id;
    std::vector<int>& passed;
    std::vector<net::Clock::duration>& when;
    net::Clock::time_point start;
  };
  const auto start = net::Clock::now();
  const int ms[] = {120, 40, 80};
  std::vector<std::unique_ptr<Timed>> entries;
  for (int i = 0; i < 3; ++i) {
    entries.push_back(std::make_unique<Timed>(i, passed, when, start));
    entries[i]->readDeadline = start + std::chrono::milliseconds(ms[i]);
    queue.changed(*entries[i]);
  }
  net::runLoop(loop);
  EXPECT_EQ(queue.size(), 0u);
  ASSERT_EQ(passed, (std::vector<int>{1, 2, 0}));
  for (size_t k = 0; k < 3; ++k)
    EXPECT_GE(when[k], std::chrono::milliseconds(ms[passed[k]])) << "entry " << passed[k];
}

}  // namespace
