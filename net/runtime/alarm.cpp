#include "net/runtime/alarm.h"

namespace qg::net {

Alarm::~Alarm() {
  loop_.deadlines().remove(*this);
}

Task<bool> Alarm::wait(Clock::time_point at) {
  if (notified_) co_return true;
  if (Clock::now() >= at) co_return false;
  passed_ = false;
  at_ = at;
  // `at` may pass before it is queued: then the queue tells at once, and nothing is left
  // to end a wait begun after that.
  loop_.deadlines().changed(*this);
  if (!passed_ && !notified_) co_await pending_.suspend();
  at_ = Clock::time_point::max();
  loop_.deadlines().changed(*this);
  co_return notified_;
}

void Alarm::notify() {
  notified_ = true;
  loop_.schedule(pending_);
}

Task<void> sleepUntil(Loop& loop, Clock::time_point at) {
  Alarm alarm(loop);
  co_await alarm.wait(at);
}

}  // namespace qg::net
