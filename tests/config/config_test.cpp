#include "config/config.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace qg;

namespace {

// An environment made of a table, recording which names were read.
struct FakeEnv {
  // Must not change while a looked-up value is in use, since lookups hand out pointers into these
  // strings.
  std::map<std::string, std::string> vars;
  // In call order, including names that are not set.
  std::vector<std::string> reads = {};

  // The returned function holds a pointer to this object, so the FakeEnv must outlive it.
  config::EnvLookup lookup() {
    return [this](const char* name) -> const char* {
      reads.emplace_back(name);
      auto it = vars.find(name);
      // Null means unset, which stays distinct from a variable set to an empty string.
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  }
};

TEST(LoadConfig, DefaultsWithOnlyToken) {
  FakeEnv env{{{"TOKEN", "secret"}}};
  auto c = config::loadConfigFrom(env.lookup());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ListenAddr, "127.0.0.1:5050");
  EXPECT_EQ(c->Token, "secret");
  EXPECT_EQ(c->TargetNetwork, "tcp");
  EXPECT_EQ(c->TargetAddress, "127.0.0.1:5000");
  EXPECT_EQ(c->TargetURI, "/RPC2");
  EXPECT_EQ(c->AllowNet, "127.0.0.1");
  EXPECT_EQ(c->ReadTimeout, 15'000'000'000);
  EXPECT_EQ(c->WriteTimeout, 30'000'000'000);
  EXPECT_EQ(c->DialTimeout, 5'000'000'000);
  EXPECT_EQ(c->MaxHeaderBytes, 65536);
  EXPECT_EQ(c->MaxContentBytes, 10485760);
  EXPECT_EQ(c->DrainTimeout, 0);
  EXPECT_EQ(c->MetricsAddr, "");
  EXPECT_TRUE(c->validate());
  const std::vector<std::string> order = {
      "LISTEN_ADDR",       "TOKEN",         "TARGET_NETWORK", "TARGET_ADDRESS", "TARGET_URI",
      "ALLOW_NET",         "READ_TIMEOUT",  "WRITE_TIMEOUT",  "DIAL_TIMEOUT",   "MAX_HEADER_BYTES",
      "MAX_CONTENT_BYTES", "DRAIN_TIMEOUT", "METRICS_ADDR"};
  EXPECT_EQ(env.reads, order);
}

TEST(LoadConfig, TextsAreTrimmedButTokenIsRaw) {
  // A value that is blank after trimming counts as unset and gets its default; the no-break space
  // in TARGET_URI is trimmed as well. The token is the exception, because its spaces and tabs may
  // be part of the secret.
  FakeEnv env{{{"TOKEN", " t \t"},
               {"LISTEN_ADDR", "   "},
               {"TARGET_URI", " \xC2\xA0 "},
               {"TARGET_ADDRESS", "\t/run/app.sock\n"},
               {"ALLOW_NET", ""},
               {"MAX_HEADER_BYTES", " 2048 "}}};
  auto c = config::loadConfigFrom(env.lookup());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Token, " t \t");
  EXPECT_EQ(c->ListenAddr, "127.0.0.1:5050");
  EXPECT_EQ(c->TargetURI, "/RPC2");
  EXPECT_EQ(c->TargetAddress, "/run/app.sock");
  EXPECT_EQ(c->AllowNet, "127.0.0.1");
  EXPECT_EQ(c->MaxHeaderBytes, 2048);
}

TEST(LoadConfig, FirstMalformedNumberStopsTheReading) {
  // Both numbers are malformed, but READ_TIMEOUT is read first and wins. The absent TOKEN is not
  // reported, as requiring it is left to validate().
  FakeEnv env{{{"READ_TIMEOUT", " 90 "}, {"MAX_HEADER_BYTES", "2k"}}};
  auto c = config::loadConfigFrom(env.lookup());
  ASSERT_FALSE(c);
  // The message quotes the value after trimming: " 90 " is shown as "90".
  EXPECT_EQ(c.error().msg, R"(invalid READ_TIMEOUT="90": missing unit in duration "90")");
  // Nothing after the failing name was looked up.
  EXPECT_EQ(env.reads.back(), "READ_TIMEOUT");

  FakeEnv bad{{{"MAX_CONTENT_BYTES", "1e6\n"}}};
  c = config::loadConfigFrom(bad.lookup());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().msg, R"(invalid MAX_CONTENT_BYTES="1e6": not a decimal integer "1e6")");
}

TEST(DropToken, GoneFromTheEnvironmentAndItsBytesOverwritten) {
  ASSERT_EQ(setenv("TOKEN", "secret-bytes", 1), 0);
  // Shares its first letters with TOKEN, to show that the name is matched whole and not by prefix.
  ASSERT_EQ(setenv("TOKEN_NOT", "kept", 1), 0);
  // getenv points at the value inside the "TOKEN=secret-bytes" entry, so stepping back six bytes
  // reaches the start of the name.
  char* entry = std::getenv("TOKEN") - std::strlen("TOKEN=");
  // Measured before the call, since afterwards the entry starts with a NUL. Here it is 6 + 12 = 18
  // bytes.
  const size_t len = std::strlen(entry);
  config::dropTokenFromEnvironment();
  EXPECT_EQ(std::getenv("TOKEN"), nullptr);
  // Looks at the old storage through the saved pointer, which getenv can no longer reach. Name,
  // equals sign and value must all be zero, and giving the length makes the comparison go past the
  // first NUL.
  EXPECT_EQ(std::string(entry, len), std::string(len, '\0'));
  EXPECT_STREQ(std::getenv("TOKEN_NOT"), "kept");
  // The environment is shared by the whole process, so the leftover is removed for later tests.
  unsetenv("TOKEN_NOT");
}

TEST(Validate, ChecksInOrder) {
  auto valid = [] {
    config::Config c;
    c.ListenAddr = "127.0.0.1:5050";
    c.Token = "tok";
    c.TargetNetwork = "tcp";
    c.TargetAddress = "127.0.0.1:5000";
    c.TargetURI = "/RPC2";
    c.MaxHeaderBytes = 65536;
    c.MaxContentBytes = 10485760;
    return c;
  };
  struct Case {
    const char* name;
    void (*change)(config::Config&);
    std::string_view want;  // empty: passes
  };
  constexpr std::string_view kBadMetrics =
      "METRICS_ADDR must be host:port, the port from 1 to 65535";
  constexpr std::string_view kSameAsListen = "METRICS_ADDR must not be LISTEN_ADDR's address";
  const Case cases[] = {
      {"valid", [](config::Config&) {}, ""},
      {"no token", [](config::Config& c) { c.Token.clear(); }, "TOKEN is required"},
      {"empty token first",
       [](config::Config& c) {
         c.Token.clear();
         c.TargetNetwork = "udp";
         c.MaxHeaderBytes = 1;
       },
       "TOKEN is required"},
      {"slash before network",
       [](config::Config& c) {
         c.Token = "a/b";
         c.TargetNetwork = "udp";
       },
       "TOKEN must not contain slash, NUL or newlines"},
      {"token LF", [](config::Config& c) { c.Token = "tok\n"; },
       "TOKEN must not contain slash, NUL or newlines"},
      {"token CR", [](config::Config& c) { c.Token = "tok\r"; },
       "TOKEN must not contain slash, NUL or newlines"},
      {"token NUL", [](config::Config& c) { c.Token = std::string("a\0b", 3); },
       "TOKEN must not contain slash, NUL or newlines"},
      {"token spaces", [](config::Config& c) { c.Token = "   "; }, ""},
      {"token ?%", [](config::Config& c) { c.Token = " a?b%20 "; }, ""},
      {"TCP", [](config::Config& c) { c.TargetNetwork = "TCP"; },
       "TARGET_NETWORK must be tcp or unix"},
      {"tcp4", [](config::Config& c) { c.TargetNetwork = "tcp4"; },
       "TARGET_NETWORK must be tcp or unix"},
      {"unix", [](config::Config& c) { c.TargetNetwork = "unix"; }, ""},
      {"no address", [](config::Config& c) { c.TargetAddress.clear(); },
       "TARGET_ADDRESS is required"},
      {"uri RPC2", [](config::Config& c) { c.TargetURI = "RPC2"; }, "TARGET_URI must start with /"},
      {"uri empty", [](config::Config& c) { c.TargetURI.clear(); }, "TARGET_URI must start with /"},
      {"uri /", [](config::Config& c) { c.TargetURI = "/"; }, ""},
      {"header 1023", [](config::Config& c) { c.MaxHeaderBytes = 1023; },
       "MAX_HEADER_BYTES must be between 1024 and 1048576"},
      {"header 1024", [](config::Config& c) { c.MaxHeaderBytes = 1024; }, ""},
      {"header 1048576", [](config::Config& c) { c.MaxHeaderBytes = 1048576; }, ""},
      {"header 1048577", [](config::Config& c) { c.MaxHeaderBytes = 1048577; },
       "MAX_HEADER_BYTES must be between 1024 and 1048576"},
      {"content -1", [](config::Config& c) { c.MaxContentBytes = -1; },
       "MAX_CONTENT_BYTES must be between 0 and 134217728"},
      {"content 0", [](config::Config& c) { c.MaxContentBytes = 0; }, ""},
      {"content max", [](config::Config& c) { c.MaxContentBytes = 134217728; }, ""},
      {"content max+1", [](config::Config& c) { c.MaxContentBytes = 134217729; },
       "MAX_CONTENT_BYTES must be between 0 and 134217728"},
      {"drain -1ns", [](config::Config& c) { c.DrainTimeout = -1; },
       "DRAIN_TIMEOUT must not be negative"},
      {"drain 0", [](config::Config& c) { c.DrainTimeout = 0; }, ""},
      {"drain 30s", [](config::Config& c) { c.DrainTimeout = 30'000'000'000; }, ""},
      {"drain last",
       [](config::Config& c) {
         c.MaxContentBytes = -1;
         c.DrainTimeout = -1;
       },
       "MAX_CONTENT_BYTES must be between 0 and 134217728"},
      {"metrics loopback", [](config::Config& c) { c.MetricsAddr = "127.0.0.1:9150"; }, ""},
      {"metrics v6", [](config::Config& c) { c.MetricsAddr = "[::1]:9150"; }, ""},
      {"metrics name", [](config::Config& c) { c.MetricsAddr = "localhost:9150"; }, ""},
      {"metrics every address", [](config::Config& c) { c.MetricsAddr = ":9150"; }, ""},
      {"metrics port 65535", [](config::Config& c) { c.MetricsAddr = "127.0.0.1:65535"; }, ""},
      {"metrics same host, other port", [](config::Config& c) { c.MetricsAddr = "127.0.0.1:5051"; },
       ""},
      {"metrics other host, same port", [](config::Config& c) { c.MetricsAddr = "127.0.0.2:5050"; },
       ""},
      {"metrics no port", [](config::Config& c) { c.MetricsAddr = "127.0.0.1"; }, kBadMetrics},
      {"metrics empty port", [](config::Config& c) { c.MetricsAddr = "127.0.0.1:"; }, kBadMetrics},
      {"metrics port 0", [](config::Config& c) { c.MetricsAddr = "127.0.0.1:0"; }, kBadMetrics},
      {"metrics port 65536", [](config::Config& c) { c.MetricsAddr = "127.0.0.1:65536"; },
       kBadMetrics},
      {"metrics port name", [](config::Config& c) { c.MetricsAddr = "127.0.0.1:http"; },
       kBadMetrics},
      {"metrics port sign", [](config::Config& c) { c.MetricsAddr = "127.0.0.1:+9150"; },
       kBadMetrics},
      {"metrics v6 bare", [](config::Config& c) { c.MetricsAddr = "::1:9150"; }, kBadMetrics},
      {"metrics v6 empty", [](config::Config& c) { c.MetricsAddr = "[]:9150"; }, kBadMetrics},
      {"metrics v6 unclosed", [](config::Config& c) { c.MetricsAddr = "[::1:9150"; }, kBadMetrics},
      {"metrics space", [](config::Config& c) { c.MetricsAddr = "127.0.0.1 :9150"; }, kBadMetrics},
      {"metrics path", [](config::Config& c) { c.MetricsAddr = "/run/metrics.sock"; }, kBadMetrics},
      {"metrics url", [](config::Config& c) { c.MetricsAddr = "http://127.0.0.1:9150"; },
       kBadMetrics},
      {"metrics is LISTEN_ADDR", [](config::Config& c) { c.MetricsAddr = "127.0.0.1:5050"; },
       kSameAsListen},
      {"metrics under a wildcard LISTEN_ADDR",
       [](config::Config& c) {
         c.ListenAddr = "0.0.0.0:5050";
         c.MetricsAddr = "127.0.0.1:5050";
       },
       kSameAsListen},
      {"metrics wildcard over LISTEN_ADDR", [](config::Config& c) { c.MetricsAddr = "[::]:5050"; },
       kSameAsListen},
      {"metrics same text, a named port",
       [](config::Config& c) {
         c.ListenAddr = "127.0.0.1:scgi";
         c.MetricsAddr = "127.0.0.1:scgi";
       },
       kBadMetrics},
      {"metrics after drain",
       [](config::Config& c) {
         c.DrainTimeout = -1;
         c.MetricsAddr = "nonsense";
       },
       "DRAIN_TIMEOUT must not be negative"},
      {"durations unbounded",
       [](config::Config& c) {
         c.ReadTimeout = -1;
         c.WriteTimeout = INT64_MIN;
         c.DialTimeout = 0;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = valid();
    c.change(cfg);
    auto got = cfg.validate();
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().msg;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().msg, c.want);
    }
  }
}

}  // namespace
