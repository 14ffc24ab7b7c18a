#include "base/log.h"

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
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
  // "YYYY/MM/DD HH:MM:SS wT LLL...\n", the letters all the writer's own.
  for (const std::string& line : got) {
    ASSERT_GE(line.size(), 24u);
    const std::string_view stamp(line.data(), 20);
    for (size_t i = 0; i < stamp.size(); ++i) {
      const char want = i == 4 || i == 7     ? '/'
                        : i == 10 || i == 19 ? ' '
                        : i == 13 || i == 16 ? ':'
                                             : '0';
      if (want == '0')
        ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << line.substr(0, 80);
      else
        ASSERT_EQ(stamp[i], want) << line.substr(0, 80);
    }
    ASSERT_EQ(line[20], 'w');
    const int writer = line[21] - '0';
    ASSERT_TRUE(writer >= 0 && writer < kThreads) << line.substr(0, 80);
    ASSERT_EQ(line[22], ' ');
    ASSERT_EQ(line.back(), '\n');
    const std::string_view letters(line.data() + 23, line.size() - 24);
    EXPECT_EQ(letters.find_first_not_of(char('a' + writer)), std::string_view::npos);
  }
}
