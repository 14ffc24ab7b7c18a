// The settings record, filled once from the environment and checked before serving.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qg::config {

struct Config {
  std::string ListenAddr;
  std::string Token;
  std::string TargetNetwork;
  std::string TargetAddress;
  std::string TargetURI;
  std::string AllowNet;
  int64_t ReadTimeout = 0;   // nanoseconds
  int64_t WriteTimeout = 0;  // nanoseconds
  int64_t DialTimeout = 0;   // nanoseconds
  int64_t MaxHeaderBytes = 0;
  int64_t MaxContentBytes = 0;
  // How long a termination signal lets connections in flight finish, once accepting has
  // stopped; 0: every signal ends the process at once.
  int64_t DrainTimeout = 0;  // nanoseconds
  // Where the metrics and the health check are served over HTTP, host:port; empty: not at
  // all.
  std::string MetricsAddr;

  // The first failing check, in a fixed order, or success.
  [[nodiscard]] base::Status validate() const;
};

// Where variables come from: the process environment, or a table in tests. Returns
// nullptr for an unset variable.
using EnvLookup = std::function<const char*(const char*)>;

// The trimmed value, or the default when that is empty.
std::string getenv(const EnvLookup& env, const char* name, std::string_view def);

// The trimmed value parsed as a duration in nanoseconds (intEnv: as a decimal
// integer), or the default when that is empty. A value that does not parse yields
// "invalid NAME=\"value\": why".
[[nodiscard]] base::Result<int64_t> durationEnv(const EnvLookup& env, const char* name,
                                                int64_t def);
[[nodiscard]] base::Result<int64_t> intEnv(const EnvLookup& env, const char* name, int64_t def);

// Reads the thirteen variables in order. A malformed duration or integer stops the
// reading at once and yields the fatal line "invalid NAME=\"value\": why".
[[nodiscard]] base::Result<Config> loadConfigFrom(const EnvLookup& env);

// loadConfigFrom the process environment; a malformed value is fatal (exit status 1).
Config loadConfig();

// Takes TOKEN out of the process environment and overwrites every "TOKEN=..." string
// it had with NULs: /proc/PID/environ shows the block the process started with, as it
// now stands, to any process that may inspect this one. Call it once the token is read,
// before any other thread runs.
void dropTokenFromEnvironment();

}  // namespace qg::config
