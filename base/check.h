// Assertions of the invariants the code rests on: checked where QG_CHECKS is defined (the
// sanitizer presets) or NDEBUG is not, compiled out of release builds.
#pragma once

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#if defined(QG_CHECKS) || !defined(NDEBUG)
#define QG_CHECKED 1
#endif

namespace qg::base {

// Says which invariant broke, where, and aborts; allocates nothing, as memory may be
// what ran out.
[[noreturn]] inline void invariantBroken(const char* what, const char* file, int line) noexcept {
  char text[512];
  int n = std::snprintf(text, sizeof text, "%s:%d: invariant broken: %s\n", file, line, what);
  if (n > 0) {
    ssize_t wrote = ::write(2, text, size_t(n) < sizeof text ? size_t(n) : sizeof text - 1);
    (void)wrote;
  }
  std::abort();
}

}  // namespace qg::base

#ifdef QG_CHECKED
#define QG_ASSERT(cond, what) \
  ((cond) ? void(0) : ::qg::base::invariantBroken(what, __FILE__, __LINE__))
#else
#define QG_ASSERT(cond, what) ((void)sizeof(!(cond)))
#endif
