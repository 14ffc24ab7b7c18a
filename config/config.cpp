#include "config/config.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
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

// host:port with a decimal port from 1 to 65535, an IPv6 host in brackets; the host may
// be empty (every address). Whether the host resolves is for the listening to find.
std::optional<std::pair<std::string_view, uint16_t>> hostAndPort(std::string_view s) {
  std::string_view host;
  size_t colon;
  if (s.starts_with('[')) {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
      return std::nullopt;
    host = s.substr(1, close - 1);
    if (host.empty()) return std::nullopt;
    colon = close + 1;
  } else {
    colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = s.substr(0, colon);
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  for (char ch : host)
    if (static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f || ch == '/') return std::nullopt;
  std::string_view portText = s.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || portText.size() > 5 || ec != std::errc() ||
      end != portText.data() + portText.size() || port < 1 || port > 65535)
    return std::nullopt;
  return std::pair{host, uint16_t(port)};
}

bool wildcardHost(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::";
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
  c.MetricsAddr = getenv(env, "METRICS_ADDR", "");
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
  if (DrainTimeout < 0) return base::fail("DRAIN_TIMEOUT must not be negative");
  if (!MetricsAddr.empty()) {
    auto metrics = hostAndPort(MetricsAddr);
    if (!metrics) return base::fail("METRICS_ADDR must be host:port, the port from 1 to 65535");
    // The same port on a host that overlaps LISTEN_ADDR's: one of the two could not listen.
    auto listen = hostAndPort(ListenAddr);
    if (MetricsAddr == ListenAddr ||
        (listen && listen->second == metrics->second &&
         (listen->first == metrics->first || wildcardHost(listen->first) ||
          wildcardHost(metrics->first))))
      return base::fail("METRICS_ADDR must not be LISTEN_ADDR's address");
  }
  return {};
}

}  // namespace qg::config
