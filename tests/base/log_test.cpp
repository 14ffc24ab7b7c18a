#include "base/log.h"

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace qg;

TEST(Log, LineFormat) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-03-04 05:06:07 UTC
  const long t = 1772600767;
  EXPECT_EQ(base::formatLogLine(t, "hello"), "2026/03/04 05:06:07 hello\n");
  EXPECT_EQ(base::formatLogLine(t, "ends\n"), "2026/03/04 05:06:07 ends\n");
  EXPECT_EQ(base::formatLogLine(t, ""), "2026/03/04 05:06:07 \n");
}

// A reader such as journald takes each write as a unit: every line must leave in one
// write, whole, however many threads log at once. A sequenced-packet socket keeps the
// writes apart, so each message read is exactly one write.
TEST(Log, EachLineIsOneWholeWriteUnderConcurrentWriters) {
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp), 0);
  int size = 1 << 20;
  ::setsockopt(sp[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(sp[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  int saved = ::dup(STDERR_FILENO);
  ASSERT_EQ(::dup2(sp[0], STDERR_FILENO), STDERR_FILENO);

  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::string> got;
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    for (int i = 0; i < kThreads * kLines; ++i) {
      ssize_t n = ::recv(sp[1], buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got.emplace_back(buf.data(), size_t(n));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)  // some lines longer than a pipe's atomic write
        base::logLine("w" + std::to_string(t) + " " +
                      std::string(size_t(i * 37 % 6000), 'a' + char(t)));
    });
  for (auto& w : writers) w.join();
  reader.join();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(sp[0]);
  ::close(sp[1]);

  ASSERT_EQ(got.size(), size_t(kThreads * kLines));
  const std::regex whole(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d w(\d) ([a-h]*)\n)");
  for (const std::string& line : got) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 80);
    const char letter = char('a' + (m[1].str()[0] - '0'));
    EXPECT_EQ(m[2].str().find_first_not_of(letter), std::string::npos);
  }
}
