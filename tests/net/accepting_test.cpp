// A worker's accepting, transition by transition, with its steps stood in for; and the
// gate's bound on the lines of failures that pause accepting.
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "net/runtime/loop.h"
#include "net/server/accepting.h"
#include "net/server/gate.h"

using namespace qg;
using namespace std::chrono_literals;

namespace {

using S = net::AcceptState;
using E = net::AcceptEvent;
using R = net::AcceptRound;

// What the steps answer, and the steps taken, in order.
struct World {
  bool paused = false;   // the gate is paused by another worker
  bool refused = false;  // the loop's set refuses the listener
  R accepted = R::Emptied;
  bool leads = true;     // the gate makes us its leader
  bool ownQueue = true;  // the listener's queue is ours to drain
  R drained = R::Emptied;
  bool heldUp = false;  // the drain has taken nothing for too long
};

struct Recorder final : net::AcceptSteps {
  explicit Recorder(World w) : w(w) {}
  World w;
  std::string took;
  void note(const char* step) { took += took.empty() ? step : std::string(" ") + step; }

  bool join() override {
    note("join");
    return !w.refused;
  }
  void leave() override { note("leave"); }
  R acceptAll() override {
    note("accept");
    return w.accepted;
  }
  bool parkIfPaused() override {
    note("park?");
    return w.paused;
  }
  bool leadOrPark() override {
    note("lead?");
    return w.leads;
  }
  void resumeAll() override { note("resume"); }
  void leaveGate() override { note("leave-gate"); }
  void pause() override { note("pause"); }
  void nextTurn() override { note("next-turn"); }
  bool beginDrain() override {
    note("begin-drain");
    return w.ownQueue;
  }
  R drainSome() override {
    note("drain");
    return w.drained;
  }
  void closeListener() override { note("close"); }
  bool drainHeldUp() override {
    note("held-up?");
    return w.heldUp;
  }
};

struct Transition {
  S from;
  E event;
  World world;
  S to;
  std::string took;
};

const World kPlain{};
const World kPaused{.paused = true};
const World kRefused{.refused = true};
const World kPacedLeader{.accepted = R::Paced};
const World kPacedFollower{.accepted = R::Paced, .leads = false};
const World kMore{.accepted = R::More};
const World kPassed{.ownQueue = false};
const World kDrainMore{.drained = R::More};
const World kDrainPaced{.drained = R::Paced};
const World kDrainHeldUp{.drained = R::Paced, .heldUp = true};

const Transition kTransitions[] = {
    // Told to start: join, unless a pause is on.
    {S::Idle, E::Start, kPlain, S::Listening, "park? join"},
    {S::Idle, E::Start, kPaused, S::Parked, "park?"},
    {S::Idle, E::Start, kRefused, S::Rejoining, "park? join pause"},
    {S::Idle, E::Ready, kPlain, S::Idle, ""},
    {S::Idle, E::Woken, kPlain, S::Idle, ""},
    {S::Idle, E::TimeUp, kPlain, S::Idle, ""},
    // Stopped before it started: what waits is served all the same.
    {S::Idle, E::Stop, kPlain, S::Stopped, "leave-gate begin-drain drain close"},

    {S::Listening, E::Ready, kPlain, S::Listening, "park? accept"},
    {S::Listening, E::Ready, kMore, S::Listening, "park? accept"},
    {S::Listening, E::Ready, kPaused, S::Parked, "park? leave"},
    {S::Listening, E::Ready, kPacedLeader, S::Leading, "park? accept leave lead? pause"},
    {S::Listening, E::Ready, kPacedFollower, S::Parked, "park? accept leave lead?"},
    {S::Listening, E::Start, kPlain, S::Listening, ""},
    {S::Listening, E::Woken, kPlain, S::Listening, ""},
    {S::Listening, E::TimeUp, kPlain, S::Listening, ""},
    {S::Listening, E::Stop, kPlain, S::Stopped, "leave leave-gate begin-drain drain close"},
    {S::Listening, E::Stop, kPassed, S::Stopped, "leave leave-gate begin-drain"},
    {S::Listening, E::Stop, kDrainMore, S::Draining,
     "leave leave-gate begin-drain drain next-turn"},
    {S::Listening, E::Stop, kDrainPaced, S::Draining,
     "leave leave-gate begin-drain drain held-up? pause"},

    // The leader retries at a wake-up or after its pause; its success wakes the parked.
    {S::Leading, E::Woken, kPacedLeader, S::Leading, "accept pause"},
    {S::Leading, E::Woken, kPlain, S::Listening, "accept resume join"},
    {S::Leading, E::Woken, kMore, S::Listening, "accept resume join"},
    {S::Leading, E::Woken, kRefused, S::Rejoining, "accept resume join pause"},
    {S::Leading, E::Start, kPlain, S::Leading, ""},
    {S::Leading, E::Ready, kPlain, S::Leading, ""},
    {S::Leading, E::TimeUp, kPlain, S::Leading, ""},
    {S::Leading, E::Stop, kPlain, S::Stopped, "leave-gate resume begin-drain drain close"},
    {S::Leading, E::Stop, kPassed, S::Stopped, "leave-gate resume begin-drain"},

    // Woken by the leader's resume (or anything else): a pause still on parks it again.
    {S::Parked, E::Woken, kPlain, S::Listening, "park? join"},
    {S::Parked, E::Woken, kPaused, S::Parked, "park?"},
    {S::Parked, E::Woken, kRefused, S::Rejoining, "park? join pause"},
    {S::Parked, E::Start, kPlain, S::Parked, ""},
    {S::Parked, E::Ready, kPlain, S::Parked, ""},
    {S::Parked, E::TimeUp, kPlain, S::Parked, ""},
    {S::Parked, E::Stop, kPlain, S::Stopped, "leave-gate begin-drain drain close"},

    // After the pause, or at a wake-up, the refused join is tried again.
    {S::Rejoining, E::Woken, kPlain, S::Listening, "park? join"},
    {S::Rejoining, E::Woken, kPaused, S::Parked, "park?"},
    {S::Rejoining, E::Woken, kRefused, S::Rejoining, "park? join pause"},
    {S::Rejoining, E::Start, kPlain, S::Rejoining, ""},
    {S::Rejoining, E::Ready, kPlain, S::Rejoining, ""},
    {S::Rejoining, E::TimeUp, kPlain, S::Rejoining, ""},
    {S::Rejoining, E::Stop, kPlain, S::Stopped, "leave-gate begin-drain drain close"},

    // The queue is taken a turn's worth at a time, waiting for descriptors as needed,
    // until it is empty, the drain's time is up, or it has waited too long for them.
    {S::Draining, E::Woken, kPlain, S::Stopped, "drain close"},
    {S::Draining, E::Woken, kDrainMore, S::Draining, "drain next-turn"},
    {S::Draining, E::Woken, kDrainPaced, S::Draining, "drain held-up? pause"},
    {S::Draining, E::Woken, kDrainHeldUp, S::Stopped, "drain held-up? close"},
    {S::Draining, E::TimeUp, kPlain, S::Stopped, "close"},
    {S::Draining, E::Start, kPlain, S::Draining, ""},
    {S::Draining, E::Ready, kPlain, S::Draining, ""},
    {S::Draining, E::Stop, kPlain, S::Draining, ""},

    {S::Stopped, E::Start, kPlain, S::Stopped, ""},
    {S::Stopped, E::Ready, kPlain, S::Stopped, ""},
    {S::Stopped, E::Woken, kPlain, S::Stopped, ""},
    {S::Stopped, E::Stop, kPlain, S::Stopped, ""},
    {S::Stopped, E::TimeUp, kPlain, S::Stopped, ""},
};

TEST(AcceptState, EveryTransition) {
  std::set<std::pair<S, E>> walked;
  for (const Transition& t : kTransitions) {
    SCOPED_TRACE(std::string(net::name(t.from)) + " + " + net::name(t.event) + " -> " +
                 net::name(t.to) + ": " + t.took);
    Recorder steps(t.world);
    EXPECT_EQ(net::name(net::nextAcceptState(t.from, t.event, steps)), net::name(t.to));
    EXPECT_EQ(steps.took, t.took);
    walked.insert({t.from, t.event});
  }
  // A state or event added without rows of its own fails here.
  for (S s : net::kAcceptStates)
    for (E e : net::kAcceptEvents)
      EXPECT_TRUE(walked.count({s, e})) << net::name(s) << " + " << net::name(e) << " not walked";
}

// Those that pause look again by themselves; the others wait for an event.
TEST(AcceptState, OnlyThoseThatRetryPause) {
  const std::set<S> want = {S::Leading, S::Rejoining, S::Draining};
  for (S s : net::kAcceptStates) EXPECT_EQ(net::pausing(s), want.count(s) > 0) << net::name(s);
}

TEST(AcceptGate, LogsAFailureThatPausesTwiceASecondAtMost) {
  net::AcceptGate gate;
  const auto t0 = std::chrono::steady_clock::now();
  const auto every = net::AcceptGate::kLogEvery;
  const struct {
    std::chrono::milliseconds at;
    bool logged;
  } asks[] = {
      {0ms, true},   {0ms, false},   {100ms, false},          {every - 1ms, false},
      {every, true}, {every, false}, {2 * every + 7ms, true}, {5 * every, true},
  };
  for (const auto& a : asks)
    EXPECT_EQ(gate.mayLog(EMFILE, t0 + a.at), a.logged) << a.at.count() << " ms";
  EXPECT_GE(every, 500ms);
}

// Each error has lines of its own: one tried at every close does not hide a rarer one.
// Of more errors at once than there are slots, the others wait for a slot's time.
TEST(AcceptGate, LogsEachErrorOfItsOwn) {
  ASSERT_EQ(net::AcceptGate::kLogSlots, 4u) << "the rows fill every slot";
  net::AcceptGate gate;
  const auto t0 = std::chrono::steady_clock::now();
  const auto every = net::AcceptGate::kLogEvery;
  const struct {
    std::chrono::milliseconds at;
    int error;
    bool logged;
  } asks[] = {
      {0ms, EMFILE, true},          {1ms, EMFILE, false},          {2ms, ENOMEM, true},
      {3ms, ENOMEM, false},         {4ms, EMFILE, false},          {5ms, ENOBUFS, true},
      {6ms, EINVAL, true},          {7ms, ENFILE, false},  // every slot taken, none passed
      {every, EMFILE, true},  // its slot's time passed, and the slot stays its own
      {every + 1ms, ENFILE, false}, {every + 2ms, ENOMEM, true},   {every + 3ms, ENOMEM, false},
      {every + 6ms, ENFILE, true},  // the slot of ENOBUFS, whose time has passed
      {every + 7ms, EINVAL, true},  {every + 8ms, ENOBUFS, false},
  };
  for (const auto& a : asks)
    EXPECT_EQ(gate.mayLog(a.error, t0 + a.at), a.logged)
        << a.at.count() << " ms, " << std::strerror(a.error);
  // A rare error among a frequent one, for ten seconds: both logged twice a second.
  net::AcceptGate mixed;
  int frequent = 0, rare = 0;
  for (int ms = 0; ms < 10000; ++ms) {
    const auto now = t0 + std::chrono::milliseconds(ms);
    if (ms % 10 == 0 && mixed.mayLog(EMFILE, now)) ++frequent;
    if (ms % 100 == 5 && mixed.mayLog(ENOMEM, now)) ++rare;
  }
  EXPECT_EQ(frequent, 20);
  EXPECT_EQ(rare, 20);
}

// A freed descriptor wakes the leader of a pause, and only then: the others stay
// parked until the leader's accept succeeds.
TEST(AcceptGate, AFreedDescriptorWakesTheLeaderAlone) {
  net::AcceptGate gate;
  gate.reserve(2);
  net::Loop leaderLoop, otherLoop;
  net::AcceptGate::Member leader{&leaderLoop}, other{&otherLoop};
  auto woken = [](net::Loop& loop) {
    bool was = false;
    loop.turn(0, [&] { was = loop.woken(); });
    return was;
  };

  gate.descriptorFreed();  // no pause: nobody to wake
  EXPECT_FALSE(woken(leaderLoop));
  ASSERT_TRUE(gate.pauseOrPark(leader));
  ASSERT_FALSE(gate.pauseOrPark(other));
  gate.descriptorFreed();
  EXPECT_TRUE(woken(leaderLoop));
  EXPECT_FALSE(woken(otherLoop));
  gate.resumeAll();
  EXPECT_TRUE(woken(otherLoop));
  EXPECT_FALSE(other.parked);
}

}  // namespace
