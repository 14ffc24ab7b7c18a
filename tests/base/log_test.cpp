#include "base/log.h"

#include <cstdlib>
#include <ctime>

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
