// A tiny SCGI application server for trying the service out and for tests: it answers
// each request with the headers it received, in wire order, and the body's size; or,
// with --answer N, with N bytes of a repeating pattern after a status line; or, with
// --answer-from-request, with as many as the request's HTTP_X_ANSWER_BYTES asks for,
// once it has checked that the body is the load generator's pattern.
//
//   scgi-echo 127.0.0.1:5000
//   scgi-echo /run/app.sock --answer 1024
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/quote.h"
#include "net/server/listen.h"
#include "net/server/workers.h"
#include "net/sockets/endpoint.h"
#include "net/sockets/reader.h"
#include "scgi/headers.h"
#include "scgi/io/client.h"

using namespace qg;

namespace {

long gAnswerBytes = -1;           // -1: echo the headers
bool gAnswerFromRequest = false;  // the size from HTTP_X_ANSWER_BYTES; the body checked

int listenUnix(const std::string& path) {
  auto ep = net::Endpoint::unixPath(path);
  if (!ep) {
    std::fprintf(stderr, "listen: %s\n", ep.error().msg.c_str());
    std::exit(1);
  }
  if (path[0] != '@') ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, ep->data(), socklen_t(ep->size())) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

std::string echo(std::string_view payload, size_t bodySize) {
  std::string out = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n";
  while (!payload.empty()) {
    size_t end = payload.find('\0');
    std::string_view name = payload.substr(0, end);
    payload.remove_prefix(std::min(end + 1, payload.size()));
    end = payload.find('\0');
    std::string_view value = payload.substr(0, end);
    payload.remove_prefix(std::min(end + 1, payload.size()));
    out += std::string(name) + "=" + base::quote(value) + "\n";
  }
  out += "body: " + std::to_string(bodySize) + " bytes\n";
  return out;
}

net::Task<void> serve(net::Conn conn) {
  net::BufferedReader reader(conn);
  auto payload = co_await scgi::readNetstring(reader, 16 << 20);
  if (!payload) co_return;
  auto headers = scgi::parseSCGIHeaders(payload->view());
  if (!headers) co_return;
  auto length = scgi::parseContentLength(headers->at("CONTENT_LENGTH"), INT64_MAX);
  if (!length) co_return;
  std::string body(size_t(*length), '\0');
  auto got = co_await reader.readFull(body);
  if (!got || *got < body.size()) co_return;

  long answerBytes = gAnswerBytes;
  if (gAnswerFromRequest) {
    // The load generator's body is a 23-letter cycle; anything else is an error.
    bool intact = true;
    for (size_t i = 0; i < body.size() && intact; ++i) intact = body[i] == char('A' + i % 23);
    auto want = headers->find("HTTP_X_ANSWER_BYTES");
    if (!intact || !want) {
      static const std::string bad = "Status: 500 Internal Server Error\r\n\r\nbad body\n";
      auto ok = co_await conn.writeAll(bad);
      (void)ok;
      co_return;
    }
    answerBytes = std::atol(std::string(*want).c_str());
  }
  if (answerBytes < 0) {
    std::string answer = echo(payload->view(), body.size());
    auto ok = co_await conn.writeAll(answer);
    (void)ok;
    co_return;
  }
  static const std::string head =
      "Status: 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
  static const std::string pattern = [] {
    std::string p(64 * 1024, '\0');
    for (size_t i = 0; i < p.size(); ++i) p[i] = char('a' + i % 26);
    return p;
  }();
  // The head goes out with the first piece, so a short answer is one write.
  size_t first = size_t(std::min<long>(answerBytes, long(pattern.size())));
  auto ok = co_await conn.writeAll(head, {pattern.data(), first});
  for (long left = answerBytes - long(first); ok && left > 0;) {
    size_t n = size_t(std::min<long>(left, long(pattern.size())));
    // Continue the cycle where the last piece ended: 64 KiB is not a multiple of 26.
    size_t off = size_t(answerBytes - left) % 26;
    n = std::min(n, pattern.size() - off);
    ok = co_await conn.writeAll({pattern.data() + off, n});
    left -= long(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(
        stderr,
        "usage: scgi-echo HOST:PORT|/path|@name [--answer BYTES | --answer-from-request]\n");
    return 2;
  }
  std::string address = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--answer" && i + 1 < argc) gAnswerBytes = std::atol(argv[++i]);
    if (a == "--answer-from-request") gAnswerFromRequest = true;
  }

  int fd;
  // A listener per worker is a TCP port's: a unix socket is served by one worker.
  const bool unix = address[0] == '/' || address[0] == '@' || address[0] == '.';
  if (unix) {
    fd = listenUnix(address);
  } else {
    auto l = net::listenTcp(address);
    if (!l) {
      std::fprintf(stderr, "listen %s: %s\n", address.c_str(), l.error().msg.c_str());
      return 1;
    }
    fd = *l;
  }
  std::printf("scgi-echo listening on %s\n", address.c_str());
  std::fflush(stdout);

  auto workers = net::Workers::start(
      unix ? 1u : std::max(1u, std::thread::hardware_concurrency() / 2), fd,
      [](net::Loop& loop, const net::Accepted& a) { loop.spawn(serve(net::adopt(a, loop))); });
  if (!workers) {
    std::fprintf(stderr, "workers: %s\n", workers.error().msg.c_str());
    return 1;
  }
  (*workers)->startAccepting();
  for (;;) ::pause();
}
