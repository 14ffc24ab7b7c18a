// What the service holds in memory for a parsed header block, and gives back after.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.h"

using namespace e2e;

namespace {

constexpr size_t kBlockLimit = 1 << 20;

long rssKiB(int pid) {
  return long(residentBytes(pid) / 1024);
}

// Whether the service has read everything its connections on `port` were sent: the
// receive queues of its established sockets there, n of them, are empty.
bool serviceReadAll(int port, size_t n) {
  char local[16];
  std::snprintf(local, sizeof local, ":%04X", port);
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  size_t drained = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, from, to, state, queues;
    in >> slot >> from >> to >> state >> queues;
    if (!from.ends_with(local) || state != "01") continue;
    if (queues.substr(queues.find(':') + 1) != "00000000") return false;
    ++drained;
  }
  return drained == n;
}

// How a request of tiny pairs fares: admitted and waiting for its body, refused for its
// token, or refused for its length and waiting for the client to close.
enum class TinyPairs { Admitted, WrongToken, BadLength };

// The smallest distinct pairs there are: two-byte names, then three-byte ones, each
// with an empty value, up to the block limit.
std::string tinyPairsRequest(TinyPairs kind) {
  const bool admitted = kind == TinyPairs::Admitted;
  std::string block = std::string("CONTENT_LENGTH\0", 15) +
                      (kind == TinyPairs::BadLength ? "99999999999999999999" : "1") +
                      std::string(
                          "\0SCGI\0"
                          "1\0",
                          8);
  if (admitted) block += "REQUEST_URI" + std::string(1, '\0') + "/proxy/" + kToken + '\0';
  std::string name;
  auto usable = [](int c) { return c != 0 && c != '\r' && c != '\n'; };
  for (int len = 2; len <= 3; ++len)
    for (int a = 1; a < 256; ++a)
      for (int b = 1; b < 256; ++b)
        for (int c = len == 3 ? 1 : 0; c < (len == 3 ? 256 : 1); ++c) {
          if (!usable(a) || !usable(b) || (len == 3 && !usable(c))) continue;
          if (block.size() + size_t(len) + 2 > kBlockLimit) goto full;
          block += char(a);
          block += char(b);
          if (len == 3) block += char(c);
          block.append(2, '\0');
        }
full:
  return std::to_string(block.size()) + ":" + block + ",";
}

void parsedBlocksOfTinyPairs(TinyPairs kind);

// Twenty connections each send a block of ~220,000 tiny pairs and the service waits
// for their bodies (or, the length refused, for their close): for an admitted request
// it holds about the block and its index, not a node per pair (a refused one, nothing
// of it), and once they are gone that memory is back with the system.
TEST(Memory, ParsedBlocksOfTinyPairsCostTheirSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer keeps freed memory on purpose";
#endif
  const std::pair<TinyPairs, const char*> kinds[] = {{TinyPairs::Admitted, "admitted"},
                                                     {TinyPairs::WrongToken, "wrong token"},
                                                     {TinyPairs::BadLength, "bad length"}};
  for (const auto& [kind, name] : kinds) {
    SCOPED_TRACE(name);
    parsedBlocksOfTinyPairs(kind);
  }
}

void parsedBlocksOfTinyPairs(TinyPairs kind) {
  constexpr size_t kConns = 20;
  Service svc({{"TARGET_ADDRESS", "127.0.0.1:1"},
               {"MAX_HEADER_BYTES", std::to_string(kBlockLimit)},
               {"READ_TIMEOUT", "60s"}});
  ASSERT_TRUE(svc.started());
  const std::string request = tinyPairsRequest(kind);
  const std::string answer = kind == TinyPairs::BadLength
                                 ? response("400 Bad Request", "invalid content length\n")
                                 : response("400 Bad Request", "could not read body\n");
  // One block first, so the start-up costs of a connection are in the baseline.
  {
    int fd = connectTo("127.0.0.1", svc.port());
    ASSERT_TRUE(sendAll(fd, request));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(readAll(fd).bytes, answer);
    ::close(fd);
  }
  const long before = rssKiB(svc.child().pid());

  std::vector<int> fds;
  for (size_t i = 0; i < kConns; ++i) {
    int fd = connectTo("127.0.0.1", svc.port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_TRUE(sendAll(fd, request));
  }
  // Everything sent reached the service and was read; then its RSS settles.
  auto end = std::chrono::steady_clock::now() + 20s;
  auto unsent = [&] {
    int total = 0;
    for (int fd : fds) {
      int n = 0;
      ::ioctl(fd, SIOCOUTQ, &n);
      total += n;
    }
    return total;
  };
  while ((unsent() > 0 || !serviceReadAll(svc.port(), kConns)) &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  long held = rssKiB(svc.child().pid());
  for (int stable = 0; stable < 3 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    long now = rssKiB(svc.child().pid());
    stable = now == held ? stable + 1 : 0;
    held = now;
  }

  for (int fd : fds) {
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(readAll(fd).bytes, answer);
    ::close(fd);
  }
  long after = rssKiB(svc.child().pid());
  for (auto end = std::chrono::steady_clock::now() + 5s;
       after - before > 8 * 1024 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
    after = rssKiB(svc.child().pid());
  }
  std::printf("RSS: %ld KiB before, %ld KiB with %zu blocks of %zu bytes held, %ld KiB after\n",
              before, held, kConns, request.size(), after);
  const long blockKiB = long(request.size() / 1024);
  EXPECT_LT(held - before, long(kConns) * 2 * blockKiB + 8 * 1024);
  EXPECT_LT(after - before, 8 * 1024);
}

// Waves of clients that make the service hold much memory at once, then leave: after
// each wave its memory comes back to within a margin of where it was before the first,
// and does not creep up from wave to wave. Stalled clients send a whole default-sized
// header block but its last byte and are closed by the read deadline; uploads send an
// admitted request with a body of the largest size allowed.
TEST(Memory, ReturnsAfterEachWave) {
#if !QG_SERVICE_JEMALLOC
  GTEST_SKIP() << "the service is built without the allocator that gives memory back";
#endif
  constexpr size_t kStalled = 1000;
  if (!raiseOwnFileLimit(kStalled + 100)) GTEST_SKIP() << "descriptor limit too low";
  // Room for the allocator's own books and the workers' caches, a few MiB; well below
  // what one wave holds either way, 64 MiB of blocks or 200 MiB of bodies.
  constexpr long kMarginKiB = 16 * 1024;
  constexpr size_t kBlock = 65536;
  constexpr size_t kBody = 10 << 20;
  const std::string stalled = std::to_string(kBlock) + ":" + std::string(kBlock - 1, 'a');
  const std::string upload = goodRequest(std::string(kBody, 'b'));

  Upstream upstream(Behaviour{.keepRequests = false});
  Service svc({{"TARGET_ADDRESS", upstream.address()}, {"READ_TIMEOUT", "1s"}});
  ASSERT_TRUE(svc.started());
  const int pid = svc.child().pid();
  // One request first, so the start-up costs of a connection are in the baseline.
  ASSERT_EQ(exchange(svc.port(), goodRequest()).bytes, "Status: 200 OK\r\n\r\nok");
  const long before = rssKiB(pid);

  struct Kind {
    const char* name;
    std::function<void()> wave;
  };
  const Kind kinds[] = {
      {"stalled header blocks",
       [&] {
         std::vector<int> fds;
         for (size_t i = 0; i < kStalled; ++i) {
           int fd = connectTo("127.0.0.1", svc.port());
           ASSERT_GE(fd, 0);
           fds.push_back(fd);
           ASSERT_TRUE(sendAll(fd, stalled));
         }
         for (int fd : fds) {
           EXPECT_TRUE(readAll(fd, 20s).closed);
           ::close(fd);
         }
       }},
      {"uploads",
       [&] {
         std::vector<std::thread> clients;
         std::atomic<int> served{0};
         for (int i = 0; i < 20; ++i)
           clients.emplace_back([&] {
             if (exchange(svc.port(), upload, 30s).bytes == "Status: 200 OK\r\n\r\nok") ++served;
           });
         for (auto& t : clients) t.join();
         EXPECT_EQ(served.load(), 20);
       }},
  };
  for (const Kind& kind : kinds) {
    std::vector<long> afters;
    for (int w = 0; w < 3; ++w) {
      kind.wave();
      // Where it comes to rest: within the margin and no longer falling for a second,
      // or as low as it got in 15 s.
      long after = rssKiB(pid);
      auto fell = std::chrono::steady_clock::now();
      for (auto end = fell + 15s; std::chrono::steady_clock::now() < end;) {
        if (after - before <= kMarginKiB && std::chrono::steady_clock::now() - fell >= 1s) break;
        std::this_thread::sleep_for(100ms);
        long now = rssKiB(pid);
        if (now < after) fell = std::chrono::steady_clock::now();
        after = std::min(after, now);
      }
      afters.push_back(after);
      EXPECT_LE(after - before, kMarginKiB) << kind.name << ", wave " << w + 1;
    }
    std::printf("RSS after waves of %s: %ld KiB before, %ld, %ld, %ld KiB after\n", kind.name,
                before, afters[0], afters[1], afters[2]);
  }
}

}  // namespace

// A client that has connected and sent nothing costs the service a few small pieces (the
// connection's state and the frames it waits in), no read buffer: thousands of them
// stay within a kilobyte and a half each, the allocator's own books included.
TEST(Memory, ClientsThatSendNothingHoldLittle) {
#if !QG_SERVICE_JEMALLOC
  GTEST_SKIP() << "measured with the allocator the service ships with";
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer adds its own books to every allocation";
#endif
  constexpr size_t kClients = 4000;
  constexpr long kBytesEach = 1536;
  if (!raiseOwnFileLimit(kClients + 100)) GTEST_SKIP() << "descriptor limit too low";
  ChildOptions limit;
  limit.fileLimit = long(kClients) + 200;
  Service svc({{"TARGET_ADDRESS", "127.0.0.1:1"}, {"READ_TIMEOUT", "60s"}}, limit);
  ASSERT_TRUE(svc.started());
  const int pid = svc.child().pid();
  auto openDescriptors = [pid] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  };
  // One client served first, so what any first connection sets up is in the baseline.
  {
    int fd = connectTo("127.0.0.1", svc.port());
    ASSERT_TRUE(sendAll(fd, "0:,"));
    ::shutdown(fd, SHUT_WR);
    readAll(fd);
    ::close(fd);
  }
  // Its close on the service's side comes a moment after ours.
  size_t fdsBefore = openDescriptors();
  for (int stable = 0, tries = 0; stable < 5 && tries < 250; ++tries) {
    std::this_thread::sleep_for(20ms);
    size_t now = openDescriptors();
    stable = now == fdsBefore ? stable + 1 : 0;
    fdsBefore = now;
  }
  const long before = rssKiB(pid);

  std::vector<int> fds;
  for (size_t i = 0; i < kClients; ++i) {
    int fd = connectTo("127.0.0.1", svc.port());
    ASSERT_GE(fd, 0) << "client " << i;
    fds.push_back(fd);
  }
  auto end = std::chrono::steady_clock::now() + 20s;
  while (openDescriptors() < fdsBefore + kClients && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(openDescriptors(), fdsBefore + kClients) << "not all were accepted";
  long held = rssKiB(pid);
  for (int stable = 0; stable < 3 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    long now = rssKiB(pid);
    stable = now == held ? stable + 1 : 0;
    held = now;
  }
  for (int fd : fds) ::close(fd);
  const long each = (held - before) * 1024 / long(kClients);
  std::printf("RSS: %ld KiB before, %ld KiB with %zu silent clients: %ld bytes each\n", before,
              held, kClients, each);
  EXPECT_LE(each, kBytesEach);
}
