// Worker threads.
#include "net/workers.h"

#include <algorithm>
#include <csignal>
#include <system_error>

#include <pthread.h>

#include <asio/steady_timer.hpp>

namespace qg::net {

unsigned workerBudget(unsigned cores, uint64_t descriptorLimit) {
  uint64_t affordable = descriptorLimit / 8 / kWorkerDescriptors;
  return unsigned(std::clamp<uint64_t>(affordable, 1, std::max(cores, 1u)));
}

base::Result<std::unique_ptr<Workers>> Workers::start(unsigned count) {
  std::unique_ptr<Workers> w(new Workers);
  std::string failure;
  for (unsigned i = 0; i < std::max(count, 1u); ++i) {
    try {
      auto ctx = std::make_unique<asio::io_context>(1);
      // Asio creates a context's reactor (an epoll set, an eventfd and a timerfd) on
      // first use. Create it now, where a failure can still be told: left to the first
      // connection, it would be made on the accepting thread and could throw there.
      asio::steady_timer warm(*ctx);
      // A worker's context runs for the life of the process: its deadline timer may
      // stay aimed when no connection is left.
      keepDeadlineTimerArmed(*ctx);
      w->guards_.emplace_back(ctx->get_executor());
      w->contexts_.push_back(std::move(ctx));
    } catch (const std::exception& e) {
      failure = e.what();
      break;
    }
  }
  for (size_t i = 0; i < w->contexts_.size(); ++i) {
    try {
      w->threads_.emplace_back([c = w->contexts_[i].get()] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        c->run();
      });
    } catch (const std::system_error& e) {
      failure = e.what();
      // Contexts without a thread would take connections nobody serves.
      while (w->contexts_.size() > i) {
        w->guards_.pop_back();
        w->contexts_.pop_back();
      }
      break;
    }
  }
  if (w->contexts_.empty()) return base::fail(failure);
  return w;
}

Workers::~Workers() {
  guards_.clear();
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_) t.join();
}

}  // namespace qg::net
