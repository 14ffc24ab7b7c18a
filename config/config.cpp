/*
 * Turns named variables into a settings record and judges it in two stages. Loading trims text,
 * fills in defaults and stops at the first number that does not parse; required values, ranges and
 * permitted characters are left to validate, which loading does not call. Text is copied into the
 * record, so the token outlives the wiping of its bytes in the environment. That wipe must come
 * after loading, or the token would read as unset.
 */
#include "config/config.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "base/log.h"
#include "base/quote.h"
#include "base/text.h"
#include "config/parse.h"

namespace qg::config {
namespace {

using Parser = base::Result<int64_t> (*)(std::string_view);

// Unset and empty after trimming count the same and give the default. It skips the parser, so it
// must already be in the parser's unit: nanoseconds for durations.
base::Result<int64_t> parsedEnv(const EnvLookup& env, const char* name, int64_t def, Parser parse) {
  const char* raw = env(name);
  std::string_view value = base::trim(raw ? raw : "");
  if (value.empty()) return def;
  auto parsed = parse(value);
  if (!parsed)
    return base::fail("invalid " + std::string(name) + "=" + base::quote(value) + ": " +
                      parsed.error().msg);
  return parsed;
}

}  // namespace

base::Result<int64_t> durationEnv(const EnvLookup& env, const char* name, int64_t def) {
  return parsedEnv(env, name, def, parseDuration);
}

base::Result<int64_t> intEnv(const EnvLookup& env, const char* name, int64_t def) {
  return parsedEnv(env, name, def, parseInt);
}

std::string getenv(const EnvLookup& env, const char* name, std::string_view def) {
  const char* raw = env(name);
  std::string_view value = base::trim(raw ? raw : "");
  return std::string(value.empty() ? def : value);
}

base::Result<Config> loadConfigFrom(const EnvLookup& env) {
  Config c;
  c.ListenAddr = getenv(env, "LISTEN_ADDR", "127.0.0.1:5050");
  const char* token = env("TOKEN");  // taken exactly as it stands, never trimmed
  // A std::string must not be built from a null pointer, so an unset token becomes an empty one,
  // which validate refuses.
  c.Token = token ? token : "";
  c.TargetNetwork = getenv(env, "TARGET_NETWORK", "tcp");
  c.TargetAddress = getenv(env, "TARGET_ADDRESS", "127.0.0.1:5000");
  c.TargetURI = getenv(env, "TARGET_URI", "/RPC2");
  c.AllowNet = getenv(env, "ALLOW_NET", "127.0.0.1");

  struct Number {
    const char* name;
    int64_t def;
    decltype(&durationEnv) read;
    int64_t Config::*field;
  };
  // Row order decides which error is reported when several values are malformed.
  const Number numbers[] = {
      {"READ_TIMEOUT", 15'000'000'000, durationEnv, &Config::ReadTimeout},
      {"WRITE_TIMEOUT", 30'000'000'000, durationEnv, &Config::WriteTimeout},
      {"DIAL_TIMEOUT", 5'000'000'000, durationEnv, &Config::DialTimeout},
      {"MAX_HEADER_BYTES", 65536, intEnv, &Config::MaxHeaderBytes},
      {"MAX_CONTENT_BYTES", 10485760, intEnv, &Config::MaxContentBytes},
      {"DRAIN_TIMEOUT", 0, durationEnv, &Config::DrainTimeout},
  };
  for (const Number& n : numbers) {
    auto v = n.read(env, n.name, n.def);
    if (!v) return tl::unexpected(v.error());
    c.*n.field = *v;
  }
  return c;
}

Config loadConfig() {
  auto c = loadConfigFrom([](const char* name) { return std::getenv(name); });
  if (!c) base::fatal(c.error().msg);
  return *c;
}

void dropTokenFromEnvironment() {
  static constexpr std::string_view kName = "TOKEN=";
  // Gathered before unsetenv, after which environ no longer leads to them; a vector, since the
  // block may hold the name more than once.
  std::vector<char*> found;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).starts_with(kName)) found.push_back(*e);
  // unsetenv takes the entries out of environ but leaves their bytes where they are.
  unsetenv("TOKEN");
  for (char* entry : found) std::memset(entry, 0, std::strlen(entry));
}

base::Status Config::validate() const {
  if (Token.empty()) return base::fail("TOKEN is required");
  // The length is given so that the NUL belongs to the set; without it the view would end after
  // the slash and let newlines through.
  if (Token.find_first_of(std::string_view("/\0\r\n", 4)) != std::string::npos)
    return base::fail("TOKEN must not contain slash, NUL or newlines");
  if (TargetNetwork != "tcp" && TargetNetwork != "unix")
    return base::fail("TARGET_NETWORK must be tcp or unix");
  if (TargetAddress.empty()) return base::fail("TARGET_ADDRESS is required");
  if (TargetURI.empty() || TargetURI[0] != '/') return base::fail("TARGET_URI must start with /");
  if (MaxHeaderBytes < 1024 || MaxHeaderBytes > 1048576)
    return base::fail("MAX_HEADER_BYTES must be between 1024 and 1048576");
  if (MaxContentBytes < 0 || MaxContentBytes > 134217728)
    return base::fail("MAX_CONTENT_BYTES must be between 0 and 134217728");
  // Reachable because parseDuration accepts a sign: -5s loads as -5000000000.
  if (DrainTimeout < 0) return base::fail("DRAIN_TIMEOUT must not be negative");
  return {};
}

}  // namespace qg::config
