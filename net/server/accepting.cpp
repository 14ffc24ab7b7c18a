#include "net/server/accepting.h"

namespace qg::net {

const char* name(AcceptState s) {
  switch (s) {
    case AcceptState::Idle:
      return "idle";
    case AcceptState::Listening:
      return "listening";
    case AcceptState::Leading:
      return "leading";
    case AcceptState::Parked:
      return "parked";
    case AcceptState::Rejoining:
      return "rejoining";
    case AcceptState::Draining:
      return "draining";
    case AcceptState::Stopped:
      return "stopped";
  }
  return "?";
}

const char* name(AcceptEvent e) {
  switch (e) {
    case AcceptEvent::Start:
      return "start";
    case AcceptEvent::Ready:
      return "ready";
    case AcceptEvent::Woken:
      return "woken";
    case AcceptEvent::Stop:
      return "stop";
    case AcceptEvent::TimeUp:
      return "time up";
  }
  return "?";
}

namespace {

using S = AcceptState;

S joinOrRetry(AcceptSteps& x) {
  if (x.join()) return S::Listening;
  x.pause();
  return S::Rejoining;
}

// Told to start, resumed, or trying again to join: a pause begun meanwhile parks us
// again, so that the next resume reaches us too.
S takeUp(AcceptSteps& x) {
  if (x.parkIfPaused()) return S::Parked;
  return joinOrRetry(x);
}

S drain(AcceptSteps& x) {
  switch (x.drainSome()) {
    case AcceptRound::Emptied:
      x.closeListener();
      return S::Stopped;
    case AcceptRound::More:
      x.nextTurn();  // what was taken is served between the rounds
      return S::Draining;
    case AcceptRound::Paced:
      if (x.drainHeldUp()) {
        x.closeListener();  // what still waits is reset with it, as at TimeUp
        return S::Stopped;
      }
      x.pause();  // or until a descriptor comes free
      return S::Draining;
  }
  return S::Draining;
}

S stop(S s, AcceptSteps& x) {
  if (s == S::Listening) x.leave();
  x.leaveGate();
  if (s == S::Leading) x.resumeAll();  // whoever is parked takes up the retries
  if (!x.beginDrain()) return S::Stopped;
  return drain(x);
}

}  // namespace

AcceptState nextAcceptState(AcceptState s, AcceptEvent e, AcceptSteps& x) {
  using E = AcceptEvent;
  if (e == E::Stop) return s == S::Draining || s == S::Stopped ? s : stop(s, x);
  switch (s) {
    case S::Idle:
      return e == E::Start ? takeUp(x) : s;
    case S::Listening:
      if (e != E::Ready) return s;
      if (x.parkIfPaused()) {  // the leader retries for all of us
        x.leave();
        return S::Parked;
      }
      if (x.acceptAll() != AcceptRound::Paced) return s;  // the listener reports the rest
      x.leave();
      if (!x.leadOrPark()) return S::Parked;
      x.pause();
      return S::Leading;
    case S::Leading:
      if (e != E::Woken) return s;
      if (x.acceptAll() == AcceptRound::Paced) {
        x.pause();
        return s;
      }
      x.resumeAll();
      return joinOrRetry(x);
    case S::Parked:
    case S::Rejoining:
      return e == E::Woken ? takeUp(x) : s;
    case S::Draining:
      if (e == E::TimeUp) {
        x.closeListener();  // what still waits is reset with it
        return S::Stopped;
      }
      return e == E::Woken ? drain(x) : s;
    case S::Stopped:
      return s;
  }
  return s;
}

}  // namespace qg::net
