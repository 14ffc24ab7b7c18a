#include "net/resolver/resolve.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include "net/runtime/alarm.h"
#include "net/runtime/loop.h"
#include "net/sockets/addr.h"

namespace qg::net {

// A name whose lookups lose their queries starts one lookup per share window, and each
// holds its thread until the stub resolver resends (5 s by default): enough threads for
// every window of that wait, so that a request after the loss still finds one free.
// Also the most threads a silent resolver can keep waiting.
constexpr size_t kSystemThreads = 24;
// Target ports are fixed config: a handful of names at most.
constexpr size_t kMaxCachedPorts = 16;

base::Result<Endpoints> systemLookup(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(),
                         port.empty() ? nullptr : port.c_str(), &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return base::fail("lookup " + host + ": " + why);
  }
  // Freed however the copy ends, one that cannot allocate included.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, ::freeaddrinfo);
  Endpoints out;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next)
    out.emplace_back(ai->ai_addr, ai->ai_addrlen);
  return out;
}

base::Result<uint16_t> cachedPort(std::string_view port) {
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return parsePort(port);
  static std::mutex mu;
  static std::map<std::string, base::Result<uint16_t>, std::less<>> known;
  std::lock_guard lock(mu);
  // Never a copy of the Result itself (see finish): its parts.
  auto copy = [](const base::Result<uint16_t>& r) -> base::Result<uint16_t> {
    if (r) return *r;
    return tl::unexpected(base::Error(r.error()));
  };
  if (auto it = known.find(port); it != known.end()) return copy(it->second);
  auto found = parsePort(port);
  if (known.size() < kMaxCachedPorts) known.emplace(std::string(port), copy(found));
  return found;
}

struct Resolver::Job {
  Job(std::string h, std::string p, Loop& loop)
      : host(std::move(h)), port(std::move(p)), requester(loop) {}
  const std::string host, port;
  Loop& requester;  // the loop the result is handed back to
  // Under the resolver's mutex: the lookup it waits for, null once it is answered or
  // the requester has gone, and its place among that lookup's waiters.
  Flight* flight = nullptr;
  std::list<std::shared_ptr<Job>>::iterator place;
  // On the requester's thread only; alarm is null once the requester has gone.
  Alarm* alarm = nullptr;
  std::optional<base::Result<Endpoints>> result;
};

struct Resolver::Flight {
  Flight(std::string h, std::string p) : host(std::move(h)), port(std::move(p)) {}
  const std::string host, port;
  // The rest under the resolver's mutex.
  std::list<std::shared_ptr<Job>> waiters;
  bool queued = false;
  Flights::iterator pos;    // in the queue, while queued
  Clock::time_point began;  // when a thread took it up
  // Among its name's lookups, until it ends or another answers the name; a lookup no
  // longer listed has no waiters and takes none.
  bool listed = false;
  Names::iterator name;
  Flights::iterator place;
};

void Resolver::startDetached(std::function<void()> work) {
  std::thread(std::move(work)).detach();
}

Resolver::Resolver(size_t maxThreads, Lookup lookup, StartThread startThread,
                   Clock::duration shareWindow)
    : maxThreads_(std::max<size_t>(maxThreads, 1)),
      lookup_(std::move(lookup)),
      startThread_(std::move(startThread)),
      shareWindow_(shareWindow) {}

Resolver::~Resolver() {
  std::unique_lock lock(mu_);
  stop_ = true;
  wake_.notify_all();
  gone_.wait(lock, [&] { return threads_ == 0; });
}

Resolver& Resolver::system() {
  // Never destroyed: at exit its threads may still wait on a silent resolver.
  static Resolver* resolver = new Resolver(kSystemThreads, systemLookup);
  return *resolver;
}

size_t Resolver::inFlight() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [name, flights] : names_) n += flights.size();
  return n;
}

Task<base::Status> Resolver::resolve(Loop& loop, std::string host, std::string port,
                                     Clock::time_point deadline, Endpoints& out) {
  if (Clock::now() >= deadline) co_return timedOut();
  auto job = std::make_shared<Job>(std::move(host), std::move(port), loop);
  // An alarm per lookup, in the loop's deadline queue: it costs no system call.
  Alarm alarm(job->requester);
  job->alarm = &alarm;
  // However this frame ends (a result, the deadline, its context destroyed), the
  // resolver no longer counts it as waiting.
  struct Leave {
    Resolver& resolver;
    Job& job;
    ~Leave() {
      job.alarm = nullptr;
      resolver.abandon(job);
    }
  } leave{*this, *job};
  auto submitted = submit(job);
  if (!submitted) co_return tl::unexpected(submitted.error());
  // Ends at the deadline, or earlier when the result's arrival rings it.
  auto rung = co_await alarm.wait(deadline);
  (void)rung;  // the result tells
  if (!job->result) co_return timedOut();
  if (!*job->result) co_return tl::unexpected(job->result->error());
  out = std::move(**job->result);
  co_return base::Status{};
}

base::Status Resolver::submit(const std::shared_ptr<Job>& job) {
  std::lock_guard lock(mu_);
  std::pair<std::string, std::string> key(job->host, job->port);
  auto name = names_.find(key);
  if (name != names_.end()) {
    Flight& newest = *name->second.back();
    if (newest.queued || Clock::now() - newest.began < shareWindow_) {
      newest.waiters.push_back(job);
      job->flight = &newest;
      job->place = std::prev(newest.waiters.end());
      return {};
    }
  }
  // Everything that allocates comes before the lookup is registered, so a failure
  // leaves no lookup that nothing would run.
  auto flight = std::make_shared<Flight>(job->host, job->port);
  Flights one{flight}, listing{flight};
  flight->waiters.push_back(job);
  if (name == names_.end()) name = names_.try_emplace(std::move(key)).first;
  name->second.splice(name->second.end(), listing);
  flight->listed = true;
  flight->name = name;
  flight->place = std::prev(name->second.end());
  job->flight = flight.get();
  job->place = flight->waiters.begin();
  flight->pos = one.begin();
  flight->queued = true;
  queue_.splice(queue_.end(), one);
  if (queue_.size() > idle_ && threads_ < maxThreads_) {
    // The thread never takes a signal meant for the process; the caller's mask is
    // restored however the start ends.
    struct AllBlocked {
      sigset_t old;
      AllBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
      }
      ~AllBlocked() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
    };
    std::string failed;
    try {
      AllBlocked blocked;
      startThread_([this] { work(); });
      ++threads_;
    } catch (const std::exception& e) {  // no thread (system_error) or no memory for one
      failed = e.what();
    }
    // Without a thread of its own yet, a lookup waits for one that is busy.
    if (!failed.empty() && threads_ == 0) {
      // No one else can have joined it: the lock was held throughout.
      flight->queued = false;
      queue_.erase(flight->pos);
      unlist(*flight);
      job->flight = nullptr;
      return base::fail("lookup " + job->host + ": " + failed);
    }
  }
  wake_.notify_one();
  return {};
}

void Resolver::abandon(Job& job) {
  std::lock_guard lock(mu_);
  Flight* flight = std::exchange(job.flight, nullptr);
  if (!flight) return;
  flight->waiters.erase(job.place);
  // A running lookup goes on to its end (nothing can stop it), taking requesters while
  // it is young; one still queued that nobody waits for is dropped.
  if (flight->waiters.empty() && flight->queued) {
    flight->queued = false;
    queue_.erase(flight->pos);
    unlist(*flight);  // the last reference to it
  }
}

// Under the lock; the flight may be gone once it returns.
void Resolver::unlist(Flight& flight) {
  if (!std::exchange(flight.listed, false)) return;
  auto name = flight.name;
  name->second.erase(flight.place);
  if (name->second.empty()) names_.erase(name);
}

// Under the lock, with the lookup's result. Endpoints found answer every requester of
// the name, and from here its next requester starts a lookup anew (those still running
// finish unheard, one still queued never runs); a failure answers only the lookup's own
// requesters, and the name's other lookups go on.
void Resolver::finish(Flight& flight, base::Result<Endpoints> result) {
  // Answered meanwhile by another lookup of the name: nobody waits for this one.
  if (!flight.listed) return;
  std::list<std::shared_ptr<Job>> waiters;
  Flights answered;
  if (result) {
    answered = std::move(flight.name->second);
    names_.erase(flight.name);
    for (const auto& other : answered) {
      other->listed = false;
      waiters.splice(waiters.end(), other->waiters);
      if (std::exchange(other->queued, false)) queue_.erase(other->pos);
    }
  } else {
    waiters.splice(waiters.end(), flight.waiters);
    unlist(flight);
  }
  // Handed back under the lock, so no requester can leave meanwhile; what runs on its
  // thread still checks that it waits.
  for (auto next = waiters.begin(); next != waiters.end();) {
    std::shared_ptr<Job> job = *next++;
    job->flight = nullptr;
    try {
      // Each requester gets a copy; the last one takes the result itself.
      std::optional<base::Result<Endpoints>> mine;
      // Copied part by part: tl::expected's own copy constructs in place under
      // noexcept, so a copy that cannot allocate would end the process.
      if (next == waiters.end())
        mine.emplace(std::move(result));
      else if (result)
        mine.emplace(Endpoints(*result));
      else
        mine.emplace(tl::unexpected(base::Error(result.error())));
      job->requester.post([job, result = std::move(*mine)]() mutable {
        if (!job->alarm) return;
        job->result = std::move(result);
        job->alarm->notify();
      });
    } catch (...) {
      // No memory even for the post: the requester meets its deadline instead.
    }
  }
}

// Nothing above a pool thread would catch what a lookup throws (an allocation in the
// system's resolver, say): the process would end. It fails that one lookup instead.
base::Result<Endpoints> Resolver::lookupCaught(const std::string& host,
                                               const std::string& port) noexcept {
  try {
    return lookup_(host, port);
  } catch (const std::exception& e) {
    try {
      return base::fail("lookup " + host + ": " + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return base::fail("lookup failed");  // short enough to need no allocation
}

void Resolver::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    --idle_;
    if (stop_) break;
    std::shared_ptr<Flight> flight = std::move(queue_.front());
    queue_.pop_front();
    flight->queued = false;
    flight->began = Clock::now();
    lock.unlock();
    auto result = lookupCaught(flight->host, flight->port);
    lock.lock();
    finish(*flight, std::move(result));
  }
  if (--threads_ == 0) gone_.notify_all();
}

}  // namespace qg::net
