// The order of steps for one connection lives here and nowhere else.
#include "proxy/handler.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "access/token.h"
#include "base/log.h"
#include "metrics/counters.h"
#include "net/resolver/dial.h"
#include "net/runtime/alarm.h"
#include "net/runtime/loop.h"
#include "net/sockets/reader.h"
#include "net/sockets/relay.h"
#include "scgi/headers.h"
#include "scgi/io/client.h"
#include "scgi/request.h"

namespace qg::proxy {
namespace {

// Web servers send their FIN within milliseconds of reading our answer; a peer still
// sending after a second is no web server worth a descriptor.
constexpr int64_t kRefusedLinger = 1'000'000'000;
// A flood of refused peers must not turn that courtesy into a hold on our descriptors.
std::atomic<size_t> gLingering{0};
std::atomic<size_t> gLingerSlots{SIZE_MAX};

// A claim on a linger slot, given back however the linger ends (a throw from its frame,
// say); `taken` when one was free.
struct LingerSlot {
  LingerSlot()
      : taken(gLingering.fetch_add(1, std::memory_order_relaxed) <
              gLingerSlots.load(std::memory_order_relaxed)) {}
  ~LingerSlot() { gLingering.fetch_sub(1, std::memory_order_relaxed); }
  LingerSlot(const LingerSlot&) = delete;
  LingerSlot& operator=(const LingerSlot&) = delete;
  const bool taken;
};

// A client without an IP address (one with a zone, say) matches no rule.
bool sourceAllowed(const net::Conn& client, const access::AllowRules& rules) {
  return rules.Allows(client.peerIP());
}

using metrics::Outcome;

// How the connection ended, counted in its worker's counters once, when decided: before
// the answer's linger, and not again by a fault that follows.
struct Tally {
  bool counted = false;
  void operator()(net::Conn& client, Outcome o) {
    if (counted) return;
    client.loop().counters().count(o);
    counted = true;
  }
};

Outcome readTimeoutOr(const base::Error& e, Outcome otherwise) {
  return e.code == ETIMEDOUT ? Outcome::ReadTimeout : otherwise;
}

int64_t nsSince(net::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(net::Clock::now() - t).count();
}

// In the lingering gauge while it lives.
struct Lingering {
  explicit Lingering(net::Conn& client) : gauge(client.loop().counters().lingering) {
    gauge.add(1);
  }
  ~Lingering() { gauge.add(-1); }
  metrics::Gauge& gauge;
};

// The rest of a refused request: in the reader we have been reading it through, or,
// nothing read (and so no deadline set), for a linger of at most readTimeout.
struct RequestRest {
  RequestRest(net::BufferedReader& r) : reader(&r) {}
  static RequestRest nothingRead(int64_t readTimeout) {
    RequestRest u;
    u.readTimeout = readTimeout;
    return u;
  }
  net::BufferedReader* reader = nullptr;
  int64_t readTimeout = 0;

 private:
  RequestRest() = default;
};

// Closing a socket that still holds unread request bytes makes the kernel send a reset,
// and the peer may then drop the answer we sent. So: our FIN, then what the client
// still sends read and dropped until it closes or the read deadline passes, and last
// what came as the deadline passed. The log line, if any, goes between FIN and reading.
net::Task<void> shutdownThenDiscard(net::Conn& client, net::BufferedReader& reader,
                                    const std::string& logLine = {}) {
  client.shutdownSend();
  if (!logLine.empty()) base::logLine(logLine);
  Lingering lingering(client);
  co_await reader.discardAll();
  client.dropWaiting();
}

// Waits, reading nothing, until the peer has closed its sending side (or gone), has
// sent nothing new for a quarter of a second, or `until` has come. The unread bytes
// already make the socket readable, so it looks for the FIN itself, at growing
// intervals; a peer quiet without it is stuck or no web server.
net::Task<void> lingerForFin(net::Conn& client, net::Clock::time_point until) {
  Lingering lingering(client);
  constexpr std::chrono::milliseconds kQuiet(250);
  std::chrono::milliseconds step(1);
  int queued = -1;
  auto changed = net::Clock::now();
  for (;;) {
    if (client.peerClosed()) co_return;
    auto now = net::Clock::now();
    if (int n = client.bytesWaiting(); n != queued) {
      queued = n;
      changed = now;
    }
    if (now >= until || now - changed >= kQuiet) co_return;
    co_await net::sleepUntil(client.loop(), std::min(until, now + step));
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
}

// Writes a gateway response, then the log line if there is one, and ends the connection
// so that the answer reaches the web server whole; having read nothing, we only wait a
// little for its FIN, and only while a linger slot is free.
net::Task<void> refuse(net::Conn& client, RequestRest rest, std::string_view status,
                       std::string_view body, const std::string& logLine = {}) {
  co_await scgi::writeSimpleResponse(client, status, body);
  if (rest.reader) {
    co_await shutdownThenDiscard(client, *rest.reader, logLine);
    co_return;
  }
  client.shutdownSend();
  if (!logLine.empty()) base::logLine(logLine);
  LingerSlot slot;
  if (slot.taken)
    co_await lingerForFin(client,
                          std::min(net::after(rest.readTimeout), net::after(kRefusedLinger)));
}

// Nothing is read from a refused source, and no deadline is set for it. Its own
// coroutine, so that the answer's parts take no room in the frame every connection
// waits in.
net::Task<void> refuseSource(net::Conn& client, int64_t readTimeout) {
  co_await refuse(client, RequestRest::nothingRead(readTimeout), "403 Forbidden",
                  "source ip not allowed\n", "blocked remote=" + client.remote());
}

// Everything after the client's first bytes have come; `admitted` when the source check
// passed.
net::Task<void> serveRequest(net::Conn& client, net::BufferedReader& reader,
                             const config::Config& cfg, Tally& tally,
                             net::Clock::time_point admitted);

}  // namespace

// What escapes the steps (an allocation that fails, say) would otherwise vanish with the
// detached coroutine: log it here. The unwound frames close both sockets.
net::Task<void> handleConn(net::Conn client, const access::AllowRules& rules,
                           const config::Config& cfg) {
  // A client that has sent nothing yet waits in this frame, so it holds no more than
  // the connection, the reader and the awaited calls: the rest of the steps live in
  // frames of their own.
  Tally tally;
  try {
    if (!sourceAllowed(client, rules)) {
      tally(client, Outcome::SourceRefused);
      co_await refuseSource(client, cfg.ReadTimeout);
      co_return;
    }
    const auto admitted = net::Clock::now();

    // Moved only once the answer has gone, to the write deadline, for the close.
    client.setReadDeadline(net::after(cfg.ReadTimeout));
    // Most clients have sent their request by now. One that has not waits here, in this
    // small frame, holding no buffer and none of the request's state; how the wait ended
    // shows at the first read, which fails at once if the deadline passed.
    net::BufferedReader reader(client);
    if (!reader.fillNow()) (void)co_await client.waitReadable();
    co_await serveRequest(client, reader, cfg, tally, admitted);
  } catch (const std::exception& e) {
    tally(client, Outcome::ConnectionError);
    base::logConnectionError(client.remote(), e.what());
  } catch (...) {
    tally(client, Outcome::ConnectionError);
    base::logConnectionError(client.remote(), "unknown exception");
  }
}

void setRefusedLingerSlots(size_t slots) {
  gLingerSlots.store(slots, std::memory_order_relaxed);
}

size_t refusedLingering() {
  return gLingering.load(std::memory_order_relaxed);
}

namespace {

net::Task<void> serveRequest(net::Conn& client, net::BufferedReader& reader,
                             const config::Config& cfg, Tally& tally,
                             net::Clock::time_point admitted) {
  metrics::Counters& counts = client.loop().counters();
  auto payload = co_await scgi::readNetstring(reader, cfg.MaxHeaderBytes);
  if (!payload) {
    tally(client, readTimeoutOr(payload.error(), Outcome::InvalidNetstring));
    co_await refuse(client, reader, "400 Bad Request", "invalid scgi netstring\n",
                    "netstring error remote=" + client.remote() + " err=" + payload.error().msg);
    co_return;
  }
  auto headers = scgi::parseSCGIHeaders(std::move(*payload));
  if (!headers) {
    tally(client, Outcome::InvalidHeaders);
    co_await refuse(client, reader, "400 Bad Request", "invalid scgi headers\n",
                    "header error remote=" + client.remote() + " err=" + headers.error().msg);
    co_return;
  }

  auto length = scgi::parseContentLength(headers->at("CONTENT_LENGTH"), cfg.MaxContentBytes);
  if (!length) {
    // A length, but over the limit: the same answer, counted apart for sizing the limit.
    const bool tooLarge =
        scgi::parseContentLength(headers->at("CONTENT_LENGTH"), INT64_MAX).has_value();
    tally(client, tooLarge ? Outcome::BodyTooLarge : Outcome::InvalidContentLength);
    *headers = scgi::Headers();  // refuse() may wait long for the client's close
    co_await refuse(client, reader, "400 Bad Request", "invalid content length\n");
    co_return;
  }
  // The token needs only the headers. A request that fails it must not make us keep
  // its body: that is dropped as it comes, through the reader's own small buffer.
  std::string_view uriText = headers->find("REQUEST_URI").value_or("");  // empty when absent
  auto token = access::extractToken(uriText);
  if (!token || !access::constantTimeEqual(*token, cfg.Token)) {
    // Nothing of the block is needed any more; its body may be slow to come.
    *headers = scgi::Headers();
    auto skipped = co_await reader.skip(size_t(*length));
    if (!skipped || *skipped < size_t(*length)) {
      tally(client,
            skipped ? Outcome::ShortBody : readTimeoutOr(skipped.error(), Outcome::ShortBody));
      co_await refuse(client, reader, "400 Bad Request", "could not read body\n");
      co_return;
    }
    tally(client, Outcome::InvalidToken);
    co_await refuse(client, reader, "403 Forbidden", "invalid token\n",
                    "invalid token remote=" + client.remote());
    co_return;
  }

  // Forwarded pairs go out in name order: ordering them before the body comes holds
  // the smaller index while it does.
  headers->order();
  // Not zero-filled: a client that announces a large body and stalls costs address
  // space, not memory.
  base::Bytes body = base::Bytes::uninitialized(size_t(*length));
  auto got = co_await reader.readFull({body.data(), body.size()});
  if (!got || *got < body.size()) {
    tally(client, got ? Outcome::ShortBody : readTimeoutOr(got.error(), Outcome::ShortBody));
    co_await refuse(client, reader, "400 Bad Request", "could not read body\n");
    co_return;
  }

  // The client's pairs go out as they came but for these, present even when it did not
  // send them.
  const scgi::Header rewritten[] = {{"REQUEST_URI", cfg.TargetURI},
                                    {"DOCUMENT_URI", cfg.TargetURI},
                                    {"SCRIPT_NAME", cfg.TargetURI},
                                    {"PATH_INFO", ""},
                                    {"QUERY_STRING", ""}};

  // The body follows the header netstring unchanged, so it goes out in the same
  // gathered write instead of being copied behind the headers.
  auto head = scgi::buildSCGIHead(*headers, body.size(), rewritten);
  *headers = scgi::Headers();  // the head holds copies
  if (!head) {
    tally(client, Outcome::BuildFailed);
    co_await refuse(client, reader, "500 Internal Server Error",
                    "could not build upstream request\n",
                    "build request error: " + head.error().msg);
    co_return;
  }

  const auto dialing = net::Clock::now();
  // Declared after client, so it is closed first. The request goes out as the connect
  // ends, under the write deadline, set once it has.
  net::DialStep failedAt = net::DialStep::Connect;
  auto upstream = co_await net::dial(
      client.loop(), cfg.TargetNetwork, cfg.TargetAddress, cfg.DialTimeout,
      {*head, std::span<const char>(body.data(), body.size()), cfg.WriteTimeout}, failedAt);
  if (!upstream && failedAt == net::DialStep::Connect) {
    tally(client, upstream.error().code == ETIMEDOUT ? Outcome::DialTimeout : Outcome::DialFailed);
    co_await refuse(client, reader, "502 Bad Gateway", "upstream connect failed\n",
                    "upstream dial error target=" + cfg.TargetNetwork + ":" + cfg.TargetAddress +
                        " err=" + upstream.error().msg);
    co_return;
  }
  // Connected: the dial's time includes handing the request to the kernel, which it
  // does as the connect ends.
  counts.dialSeconds.observe(nsSince(dialing));
  if (!upstream) {
    tally(client, Outcome::UpstreamWriteFailed);
    co_await refuse(client, reader, "502 Bad Gateway", "upstream write failed\n",
                    "upstream write error: " + upstream.error().msg);
    co_return;
  }
  counts.forwardedBytes.add(head->size() + body.size());
  body = base::Bytes();
  head->clear();
  head->shrink_to_fit();

  client.setWriteDeadline(net::after(cfg.WriteTimeout));
  net::Relayed report;
  auto relayed = co_await net::relay(*upstream, client, &report);
  counts.relayedBytes.add(report.bytes);
  // A client gone before the answer came (a web server whose own user left closes its
  // side) takes a short answer's one write, then resets: on loopback that reset has come
  // by now, and no one got the answer. The same look tells how the close must go.
  const net::Conn::Ending ending = client.ending();
  if (relayed && ending.error != 0) {
    report.failedOn = net::RelaySide::To;
    relayed = base::fail(std::strerror(ending.error), ending.error);
  }
  if (relayed) {
    tally(client, Outcome::Forwarded);
    counts.requestSeconds.observe(nsSince(admitted));
  } else {
    const bool late = relayed.error().code == ETIMEDOUT;
    if (report.failedOn == net::RelaySide::From)
      tally(client, late ? Outcome::CopyUpstreamTimeout : Outcome::CopyUpstreamError);
    else
      tally(client, late ? Outcome::CopyClientTimeout : Outcome::CopyClientError);
    base::logLine("copy error remote=" + client.remote() + " err=" + relayed.error().msg);
  }
  upstream->close();
  // Closing on bytes the client sent after its body, unread or still to come while our
  // answer's tail waits in the buffers, is a reset that destroys that tail: end as
  // refuse() does, under the client's write deadline. A failed client gets no wait.
  bool clientFailed = !relayed && report.failedOn == net::RelaySide::To;
  if (!clientFailed && (reader.buffered() > 0 || ending.unread || ending.unsent)) {
    client.setReadDeadline(client.writeDeadline());
    co_await shutdownThenDiscard(client, reader);
  }
  client.close();
}

}  // namespace

}  // namespace qg::proxy
