// The deadline queue alone: entries that record when they are told a deadline passed.
#include "net/runtime/deadlines.h"

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/runtime/loop.h"

using namespace qg;
using namespace std::chrono_literals;

namespace {

// Two deadlines, as a connection has.
struct Entry final : net::Deadlined {
  Entry(int id, std::vector<int>& passed) : id(id), passed(passed) {}
  std::span<const net::Clock::time_point> deadlines() const override { return at; }
  void deadlinePassed() override { passed.push_back(id); }
  int id;
  std::vector<int>& passed;
  net::Clock::time_point at[2] = {net::Clock::time_point::max(), net::Clock::time_point::max()};
  net::Clock::time_point& readDeadline = at[0];
  net::Clock::time_point& writeDeadline = at[1];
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
    std::span<const net::Clock::time_point> deadlines() const override { return {&at, 1}; }
    void deadlinePassed() override {
      passed.push_back(id);
      when.push_back(net::Clock::now() - start);
    }
    net::Clock::time_point at = net::Clock::time_point::max();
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
    entries[i]->at = start + std::chrono::milliseconds(ms[i]);
    queue.changed(*entries[i]);
  }
  net::runLoop(loop);
  EXPECT_EQ(queue.size(), 0u);
  ASSERT_EQ(passed, (std::vector<int>{1, 2, 0}));
  for (size_t k = 0; k < 3; ++k)
    EXPECT_GE(when[k], std::chrono::milliseconds(ms[passed[k]])) << "entry " << passed[k];
}

// The queue beside a reference (a multiset of due times and ids), step by step: after
// every step the earliest and the count agree, and an expiry tells exactly the entries
// due by then, in the order of their times.
class Reference {
 public:
  explicit Reference(size_t entries) {
    for (size_t i = 0; i < entries; ++i) entries_.push_back(std::make_unique<Entry>(int(i), told_));
    due_.assign(entries, -1);
  }
  // Due at ms from base(); -1 takes it out.
  void set(int id, int ms) {
    if (due_[id] >= 0) ref_.erase({due_[id], id});
    due_[id] = ms;
    if (ms >= 0) ref_.insert({ms, id});
    entries_[id]->readDeadline = at(ms);
    queue_.changed(*entries_[id]);
  }
  void remove(int id) {
    if (due_[id] >= 0) ref_.erase({due_[id], id});
    due_[id] = -1;
    entries_[id]->readDeadline = at(-1);
    queue_.remove(*entries_[id]);
  }
  void expire(int ms) {
    told_.clear();
    std::vector<int> want;
    while (!ref_.empty() && ref_.begin()->first <= ms) {
      want.push_back(ref_.begin()->second);
      due_[ref_.begin()->second] = -1;
      ref_.erase(ref_.begin());
    }
    queue_.expire(at(ms));
    auto byDue = [&](int a, int b) { return dueOf(a) < dueOf(b); };
    EXPECT_TRUE(std::is_sorted(told_.begin(), told_.end(), byDue)) << "at " << ms;
    std::sort(want.begin(), want.end());
    std::vector<int> got = told_;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << "at " << ms;
    for (int id : want) entries_[id]->readDeadline = at(-1);
  }
  // The queue's earliest and count, against the reference's.
  void check() const {
    ASSERT_EQ(queue_.size(), ref_.size());
    ASSERT_EQ(queue_.next(), ref_.empty() ? at(-1) : at(ref_.begin()->first));
  }
  ~Reference() {
    for (auto& e : entries_) queue_.remove(*e);
  }

 private:
  // Told entries' due times, as they were when told.
  int dueOf(int id) const {
    return int(
        std::chrono::duration_cast<std::chrono::milliseconds>(entries_[id]->readDeadline - base())
            .count());
  }
  net::DeadlineQueue queue_;
  std::vector<int> told_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::vector<int> due_;
  std::multiset<std::pair<int, int>> ref_;
};

TEST(DeadlineQueue, AgreesWithAReferenceStepByStep) {
  enum Op { Set, Remove, Expire };
  struct Step {
    Op op;
    int id;  // for Set and Remove
    int ms;  // for Set and Expire
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"ascending, then expired",
       {{Set, 0, 1}, {Set, 1, 2}, {Set, 2, 3}, {Set, 3, 4}, {Expire, 0, 2}, {Expire, 0, 9}}},
      {"descending: each new one rises to the top",
       {{Set, 0, 9},
        {Set, 1, 8},
        {Set, 2, 7},
        {Set, 3, 6},
        {Set, 4, 5},
        {Set, 5, 4},
        {Expire, 0, 9}}},
      {"the top removed",
       {{Set, 0, 1}, {Set, 1, 5}, {Set, 2, 3}, {Remove, 0, 0}, {Remove, 2, 0}, {Remove, 1, 0}}},
      {"the last node removed",
       {{Set, 0, 1}, {Set, 1, 2}, {Set, 2, 3}, {Set, 3, 4}, {Remove, 3, 0}, {Expire, 0, 9}}},
      {"the only one removed, then removed again",
       {{Set, 0, 4}, {Remove, 0, 0}, {Remove, 0, 0}, {Expire, 0, 9}}},
      {"one never queued removed", {{Set, 0, 4}, {Remove, 1, 0}, {Expire, 0, 9}}},
      // 8 over (30 over 35, 31) and (24 over 53, 25): 35 goes, and 25, the last, takes its
      // place under 30, to rise above it before 24 and 8 go.
      {"the last node takes a removed one's place and rises",
       {{Set, 0, 30},
        {Set, 1, 25},
        {Set, 2, 8},
        {Set, 3, 60},
        {Set, 4, 31},
        {Set, 3, 35},
        {Set, 5, 53},
        {Set, 6, 24},
        {Remove, 3, 0},
        {Expire, 0, 32},
        {Expire, 0, 99}}},
      {"the last node takes the top's place and sinks",
       {{Set, 0, 1},
        {Set, 1, 2},
        {Set, 2, 3},
        {Set, 3, 4},
        {Set, 4, 5},
        {Remove, 0, 0},
        {Expire, 0, 2},
        {Expire, 0, 4},
        {Expire, 0, 9}}},
      {"a parent removed, its child the last node",
       {{Set, 0, 1}, {Set, 1, 2}, {Set, 2, 3}, {Set, 3, 4}, {Remove, 1, 0}, {Expire, 0, 9}}},
      {"moved earlier, past its parent and the top",
       {{Set, 0, 5},
        {Set, 1, 6},
        {Set, 2, 7},
        {Set, 3, 8},
        {Set, 3, 1},
        {Expire, 0, 1},
        {Expire, 0, 9}}},
      {"the top moved later, below its children",
       {{Set, 0, 1}, {Set, 1, 2}, {Set, 2, 3}, {Set, 0, 9}, {Expire, 0, 3}, {Expire, 0, 9}}},
      {"moved to the time it has", {{Set, 0, 1}, {Set, 1, 2}, {Set, 1, 2}, {Expire, 0, 9}}},
      {"equal times",
       {{Set, 0, 3}, {Set, 1, 3}, {Set, 2, 3}, {Remove, 1, 0}, {Set, 3, 3}, {Expire, 0, 3}}},
      {"expired, then queued again",
       {{Set, 0, 1}, {Expire, 0, 1}, {Set, 0, 5}, {Set, 1, 2}, {Expire, 0, 9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reference ref(8);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      if (s.op == Set) ref.set(s.id, s.ms);
      if (s.op == Remove) ref.remove(s.id);
      if (s.op == Expire) ref.expire(s.ms);
      ref.check();
    }
  }
}

// Bounded random runs over trees of every shape up to a few levels: entries set, moved,
// removed and expired at random, checked against the reference after every step.
TEST(DeadlineQueue, AgreesWithAReferenceOverRandomRuns) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const int entries = 1 + int(rng() % 70);
    Reference ref{size_t(entries)};
    int now = 0;
    for (int step = 0; step < 2000; ++step) {
      const unsigned pick = rng() % 16;
      const int id = int(rng() % unsigned(entries));
      if (pick < 10) {
        ref.set(id, now + 1 + int(rng() % 200));
      } else if (pick < 14) {
        ref.remove(id);
      } else {
        now += int(rng() % 30);
        ref.expire(now);
      }
      ref.check();
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
