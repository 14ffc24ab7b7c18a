// The README's settings table and log lines are what the service does; the man page and
// the shipped settings file must say the same.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_TRUE(f.good() || f.eof()) << path;
  return ss.str();
}

const std::string kReadme = readFile(QG_SOURCE_DIR "/README.md");
const std::string kMan = readFile(QG_SOURCE_DIR "/docs/quillgate.8");
const std::string kEnvFile = readFile(QG_SOURCE_DIR "/contrib/quillgate.env");
const std::string kDeploy = readFile(QG_SOURCE_DIR "/docs/deploy.md");
const std::string kUnit = readFile(QG_SOURCE_DIR "/contrib/systemd/quillgate.service");

// What the shipped settings file and unit set DRAIN_TIMEOUT to.
const std::string kShippedDrain = "30s";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The man page as text: font escapes and quoting gone, \(mc as µ.
std::string manText(std::string s) {
  s = std::regex_replace(s, std::regex(R"(\\f[BIRP])"), "");
  s = std::regex_replace(s, std::regex(R"(\\\(mc)"), "µ");
  s = std::regex_replace(s, std::regex(R"(\\\(dq)"), "\"");
  s = std::regex_replace(s, std::regex(R"(\\-)"), "-");
  s = std::regex_replace(s, std::regex(R"(\\e)"), "\\");
  return s;
}

struct Setting {
  std::vector<std::string> names;
  std::string fallback;  // the default as written, without backquotes
};

// The rows of the README's settings table.
std::vector<Setting> readmeSettings() {
  std::vector<Setting> out;
  static const std::regex row(R"(^\| (`[A-Z_]+`(?:, `[A-Z_]+`)*) \| ([^|]+) \|)");
  static const std::regex name("`([A-Z_]+)`");
  for (const std::string& line : lines(kReadme)) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    Setting s;
    const std::string names = m[1];
    for (std::sregex_iterator it(names.begin(), names.end(), name), end; it != end; ++it)
      s.names.push_back((*it)[1]);
    s.fallback = std::regex_replace(std::string(m[2]), std::regex("`"), "");
    out.push_back(s);
  }
  return out;
}

TEST(Docs, SettingsAgreeWithTheReadme) {
  const auto settings = readmeSettings();
  ASSERT_GE(settings.size(), 13u);
  const std::string man = manText(kMan);
  std::set<std::string> inEnvFile;
  for (const std::string& line : lines(kEnvFile)) {
    std::smatch m;
    if (std::regex_match(line, m, std::regex(R"(#?([A-Z_]+)=(.*))"))) inEnvFile.insert(m[1]);
  }
  for (const Setting& s : settings) {
    const std::string& first = s.names[0];
    SCOPED_TRACE(first);
    // Each setting is an entry of the man page's ENVIRONMENT, with its default.
    std::string entry = ".BR " + first;
    for (size_t i = 1; i < s.names.size(); ++i) entry += " \", \" " + s.names[i];
    if (first == "TOKEN")
      EXPECT_NE(man.find("\n.B TOKEN\n"), std::string::npos);
    else
      EXPECT_NE(man.find("\n" + entry + " \" (" + s.fallback + ")\"\n"), std::string::npos)
          << "man page lacks: " << entry << " \" (" << s.fallback << ")\"";
    // The settings file: TOKEN empty and live, every other setting commented with its
    // default; what systemd sets is not the operator's to write.
    if (s.fallback == "set by systemd") {
      for (const std::string& n : s.names) EXPECT_FALSE(inEnvFile.count(n)) << n;
    } else if (first == "TOKEN") {
      EXPECT_NE(kEnvFile.find("\nTOKEN=\n"), std::string::npos);
    } else {
      // A default of none is an empty value.
      const std::string value = s.fallback.starts_with("none:") ? "" : s.fallback;
      EXPECT_NE(kEnvFile.find("\n#" + first + "=" + value + "\n"), std::string::npos)
          << "settings file lacks #" << first << "=" << value;
    }
  }
  // Nothing live in the settings file but TOKEN and the drain the unit asks for, and
  // nothing it names that the README does not.
  for (const std::string& line : lines(kEnvFile))
    if (!line.empty() && line[0] != '#') {
      EXPECT_TRUE(line == "TOKEN=" || line == "DRAIN_TIMEOUT=" + kShippedDrain) << line;
    }
  std::set<std::string> known;
  for (const Setting& s : settings) known.insert(s.names.begin(), s.names.end());
  for (const std::string& n : inEnvFile) EXPECT_TRUE(known.count(n)) << n;
}

// The shipped unit and settings file drain, and systemd waits longer than the drain
// before it kills.
TEST(Docs, ShippedUnitDrains) {
  EXPECT_NE(kEnvFile.find("\nDRAIN_TIMEOUT=" + kShippedDrain + "\n"), std::string::npos);
  EXPECT_NE(kUnit.find("\nEnvironment=DRAIN_TIMEOUT=" + kShippedDrain + "\n"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(kUnit, m, std::regex(R"(\nTimeoutStopSec=(\d+)s\n)")));
  EXPECT_GT(std::stoi(m[1]), std::stoi(kShippedDrain));
}

TEST(Docs, WordingAgreesWithTheReadme) {
  const std::pair<const char*, std::string> source[] = {
      {"defaults", "an unset, empty or\nblank variable takes the default"},
      {"duration units", "(units `ns`, `us`, `µs`, `ms`, `s`, `m`, `h`)"},
  };
  for (const auto& [what, text] : source) EXPECT_NE(kReadme.find(text), std::string::npos) << what;
  const std::string man = manText(kMan);
  const std::pair<const char*, std::string> mentions[] = {
      {"man page, defaults", "an unset, empty or blank variable takes the default"},
      {"man page, units", ".BR ns \", \" us \", \" µs \", \" ms \", \" s \", \" m \", \" h ,"},
  };
  for (const auto& [what, text] : mentions) EXPECT_NE(man.find(text), std::string::npos) << what;
  const std::pair<const char*, std::string> envMentions[] = {
      {"settings file, defaults", "an unset, empty or blank variable takes the default"},
      {"settings file, units", "Units: ns, us, µs, ms, s, m, h"},
  };
  for (const auto& [what, text] : envMentions)
    EXPECT_NE(kEnvFile.find(text), std::string::npos) << what;
}

// The event of a log line: its text up to the first field (name=) or colon.
std::string event(const std::string& line) {
  std::smatch m;
  std::regex_search(line, m, std::regex(R"(^([a-z ]+?)(:| [a-z_]+=|$))"));
  return m[1];
}

TEST(Docs, LogLinesAgreeWithTheReadme) {
  std::vector<std::string> readme, man;
  static const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  for (const std::string& line : lines(kReadme)) {
    std::smatch m;
    if (std::regex_match(line, m, stamped)) readme.push_back(event(m[1]));
  }
  const std::string text = manText(kMan);
  size_t from = text.find(".SH LOG");
  size_t nf = text.find(".nf\n", from), fi = text.find(".fi\n", from);
  ASSERT_NE(fi, std::string::npos);
  for (const std::string& line : lines(text.substr(nf + 4, fi - nf - 4)))
    man.push_back(event(line));
  EXPECT_EQ(readme, man);
  EXPECT_GE(readme.size(), 10u);
}

// The README's packaging step, run as written from the top of a fresh copy of the source
// tree (its tracked files, as a clone has them), but for apt: the install is replaced by
// a check that the package it names was made. The deployment guide shows the same step.
TEST(Readme, PackagingStepWorksOnAFreshCopy) {
  const size_t from = kReadme.find("\n## Deploy\n");
  ASSERT_NE(from, std::string::npos);
  const std::string section = kReadme.substr(from, kReadme.find("\n## ", from + 1) - from);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(section, m, std::regex("\n```sh\n([^`]*)```")));
  const std::string step = m[1];
  EXPECT_NE(kDeploy.find("```sh\n" + step + "```"), std::string::npos)
      << "the deployment guide shows another step:\n"
      << step;
#ifndef QG_PACKAGING_STEP
  GTEST_SKIP() << "run by the release builds only: it builds the whole tree once more";
#else
  char dir[] = "/tmp/qg-fresh-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string d = dir;
  const std::string copy = "cd " QG_SOURCE_DIR
                           " && git ls-files -z | tar --null -T - -cf - | "
                           "tar -xf - -C " +
                           d;
  if (std::system(copy.c_str()) != 0) GTEST_SKIP() << "not a git checkout";
  std::ofstream(d + "/step.sh")
      << "set -e\n"
      << "apt() {\n"
      << "  [ \"$1\" = install ] && shift || return 1\n"
      << "  for f; do [ -f \"$f\" ] || { echo \"no $f\" >&2; return 1; }; done\n"
      << "}\n"
      << step;
  const std::string cmd = "cd " + d + " && env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=" + d +
                          " bash step.sh >step.log 2>&1";
  const int status = std::system(cmd.c_str());
  const std::string log = readFile(d + "/step.log");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  EXPECT_EQ(std::system(("rm -rf " + d).c_str()), 0);
#endif
}

// Whoever can connect to the application's Unix socket skips the token: every page that
// sets it up gives the socket a group of quillgate's and the application's own, never the
// web server's.
TEST(Docs, ApplicationSocketGroupIsNotTheWebServers) {
  const std::string grant = "SupplementaryGroups=quillgate-app";
  EXPECT_NE(kUnit.find("# " + grant + "\n"), std::string::npos) << "unit";
  EXPECT_NE(manText(kMan).find(grant), std::string::npos) << "man page";
  EXPECT_NE(kDeploy.find("\n" + grant + "\n"), std::string::npos) << "deployment guide";
  static const std::regex webGroup(
      R"((SupplementaryGroups=|--groups=|-g |:)www-data\b|www-data group)");
  const std::pair<const char*, const std::string*> docs[] = {{"README.md", &kReadme},
                                                             {"docs/quillgate.8", &kMan},
                                                             {"docs/deploy.md", &kDeploy},
                                                             {"quillgate.service", &kUnit}};
  for (const auto& [name, text] : docs) {
    std::smatch m;
    EXPECT_FALSE(std::regex_search(*text, m, webGroup)) << name << ": " << m.str();
  }
}

// The README's install, as a plain `cmake --install` and with the package's prefix: the
// unit it installs runs the binary it installs.
TEST(Readme, InstalledUnitRunsTheInstalledBinary) {
  const struct {
    std::string prefix, option;
  } cases[] = {{"/usr/local", ""}, {"/usr", " --prefix /usr"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string shown = "`cmake --install build/release`";
    EXPECT_NE(kReadme.find(shown), std::string::npos);
    EXPECT_NE(kReadme.find(c.prefix + "/sbin"), std::string::npos) << "not said in the README";
    char dir[] = "/tmp/qg-install-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string d = dir;
    const std::string cmd = "DESTDIR=" + d + " cmake --install " QG_BUILD_DIR + c.option + " >" +
                            d + "/install.log 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << readFile(d + "/install.log");
    const std::string unit = readFile(d + c.prefix + "/lib/systemd/system/quillgate.service");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(unit, m, std::regex(R"(\nExecStart=(\S+)\n)"))) << unit;
    EXPECT_EQ(m[1], c.prefix + "/sbin/quillgate");
    EXPECT_EQ(::access((d + std::string(m[1])).c_str(), X_OK), 0) << "not installed: " << m[1];
    EXPECT_EQ(readFile(d + "/etc/quillgate/quillgate.env"), kEnvFile);
    EXPECT_EQ(std::system(("rm -rf " + d).c_str()), 0);
  }
}

// The man page's run script without systemd is the deployment guide's, which the
// end-to-end tests run.
TEST(Docs, ManPageShowsTheGuidesRunScript) {
  std::smatch m;
  ASSERT_TRUE(std::regex_search(kDeploy, m, std::regex("\n```sh\n(#!/bin/sh\n[^`]*)```")));
  const std::string script = m[1];
  EXPECT_NE(manText(kMan).find("\n.nf\n" + script + ".fi\n"), std::string::npos)
      << "the man page shows another run script than:\n"
      << script;
}

// Every file of ours the docs name under /etc is the settings file.
TEST(Docs, OneSettingsFile) {
  const std::pair<const char*, const std::string*> docs[] = {{"README.md", &kReadme},
                                                             {"docs/quillgate.8", &kMan},
                                                             {"docs/deploy.md", &kDeploy},
                                                             {"contrib/quillgate.env", &kEnvFile}};
  static const std::regex path(R"(/etc/quillgate/[A-Za-z0-9_.\-]*)");
  for (const auto& [name, text] : docs) {
    SCOPED_TRACE(name);
    for (std::sregex_iterator it(text->begin(), text->end(), path), end; it != end; ++it)
      EXPECT_EQ(it->str(), "/etc/quillgate/quillgate.env");
  }
}

}  // namespace
