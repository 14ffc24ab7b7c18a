// The process-wide logger: one line per message on standard error, written whole.
#pragma once

#include <string>
#include <string_view>

namespace qg::base {

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) in one write; the newline is added
// only if the message lacks one. Lines from different threads never mix. If standard
// error's reader has gone, the process ends by the broken-pipe signal.
void logLine(std::string_view msg);

void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// head then tail, as one line; where memory is too short to join them, written by printf
// in one small piece, and dropped when even that fails. For loops that must go on.
void logLineOrDrop(const char* head, const std::string& tail) noexcept;

// "connection error remote=%s err=%s": what escaped a connection's steps. Built in one
// small piece by printf when memory is too short for the line, and dropped when even
// that fails.
void logConnectionError(const std::string& remote, const char* what) noexcept;

// Logs the line, then ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view msg);
[[noreturn]] void fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The line as logLine would write it at the given time (seconds since the epoch).
std::string formatLogLine(long epochSeconds, std::string_view msg);

}  // namespace qg::base
