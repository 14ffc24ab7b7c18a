// A worker's accepting as one state machine: its states, the events that move it, and
// the steps each move takes, all in nextAcceptState.
#pragma once

#include <cstdint>

namespace qg::net {

enum class AcceptState : uint8_t {
  Idle,       // not told to accept yet
  Listening,  // the listener in the loop's set: what it reports is accepted
  Leading,    // out of the set after a failure every worker would repeat (no descriptor,
              // say): retrying for all of them, after a pause or at a freed descriptor
  Parked,     // out of the set while another worker leads the retries
  Rejoining,  // the set refused the listener: tried again after a pause
  Draining,   // told to stop: taking what waited in our own listener's queue, then closing it
  Stopped,    // accepting no more; the connections taken are served on
};

enum class AcceptEvent : uint8_t {
  Start,   // told to accept
  Ready,   // the listener reported ready
  Woken,   // the loop's wake-up (a resume, a freed descriptor), or the state's pause over
  Stop,    // told to stop accepting
  TimeUp,  // the drain's time has run out
};

inline constexpr AcceptState kAcceptStates[] = {
    AcceptState::Idle,      AcceptState::Listening, AcceptState::Leading, AcceptState::Parked,
    AcceptState::Rejoining, AcceptState::Draining,  AcceptState::Stopped};
inline constexpr AcceptEvent kAcceptEvents[] = {AcceptEvent::Start, AcceptEvent::Ready,
                                                AcceptEvent::Woken, AcceptEvent::Stop,
                                                AcceptEvent::TimeUp};

const char* name(AcceptState s);
const char* name(AcceptEvent e);

// The states that look again by themselves, after a pause: Woken comes then, unless a
// wake-up comes first.
constexpr bool pausing(AcceptState s) {
  return s == AcceptState::Leading || s == AcceptState::Rejoining || s == AcceptState::Draining;
}

// What a round of accepting ended with.
enum class AcceptRound : uint8_t {
  Emptied,  // none left waiting (or another worker took them)
  More,     // a turn's worth taken, and more wait
  Paced,    // a failure every worker would repeat at once: descriptors, memory, the listener
};

// The steps a move takes: the worker's, or a test's stand-in.
class AcceptSteps {
 public:
  // The listener into the loop's set, false when the set refuses it; and out of it.
  virtual bool join() = 0;
  virtual void leave() = 0;
  // Up to a turn's worth of what the listener has waiting, each connection served.
  virtual AcceptRound acceptAll() = 0;

  // The accept gate's (gate.h): park when paused; lead the retries (true) or park
  // after a failure that pauses; wake the parked; leave for good.
  virtual bool parkIfPaused() = 0;
  virtual bool leadOrPark() = 0;
  virtual void resumeAll() = 0;
  virtual void leaveGate() = 0;

  // When Woken comes: after the pause, or in the next turn without a wait.
  virtual void pause() = 0;
  virtual void nextTurn() = 0;

  // The drain: false where the listener's queue is not ours to empty (a passed one's is
  // the next process's); then up to a turn's worth of what waited when it began, and
  // the close of our own listener.
  virtual bool beginDrain() = 0;
  virtual AcceptRound drainSome() = 0;
  virtual void closeListener() = 0;
  // Whether the drain, paced, has taken nothing for so long that its queue is given up:
  // a new client's handshake is held off while the queue is taken.
  virtual bool drainHeldUp() = 0;

 protected:
  ~AcceptSteps() = default;
};

// Every transition: the state after `e` in `s`, the steps it needs taken on `steps`.
AcceptState nextAcceptState(AcceptState s, AcceptEvent e, AcceptSteps& steps);

}  // namespace qg::net
