// The README's "Try it", run as written but for its ports and the binaries' paths.
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces every `from` in s, and checks there were `count` of them: a README that no
// longer says what the test substitutes must fail here, not pass untried.
std::string replaced(std::string s, const std::string& from, const std::string& to, int count) {
  int n = 0;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
    ++n;
  }
  EXPECT_EQ(n, count) << "\"" << from << "\" in:\n" << s;
  return s;
}

std::string withoutCR(std::string s) {
  std::erase(s, '\r');
  return s;
}

struct Section {
  std::vector<std::string> shell, shown;  // the ```sh blocks, and the plain ``` ones
  std::string logged;                     // what it says quillgate logs
};

Section tryIt() {
  const std::string readme = readFile(QG_SOURCE_DIR "/README.md");
  size_t from = readme.find("\n## Try it\n");
  EXPECT_NE(from, std::string::npos);
  std::string text = readme.substr(from, readme.find("\n## ", from + 1) - from);
  Section s;
  std::regex block("\n```(sh)?\n([^`]*)```");
  for (std::sregex_iterator it(text.begin(), text.end(), block), end; it != end; ++it)
    ((*it)[1].matched ? s.shell : s.shown).push_back((*it)[2]);
  std::smatch logged;
  if (std::regex_search(text, logged, std::regex("quillgate logs `([^`]*)`"))) s.logged = logged[1];
  return s;
}

TEST(Readme, TryItWorksAsWritten) {
  Section s = tryIt();
  ASSERT_EQ(s.shell.size(), 2u);
  ASSERT_EQ(s.shown.size(), 2u);
  ASSERT_FALSE(s.logged.empty());

  const std::string echoBin = QG_SCGI_ECHO_BIN;
  const std::string up = std::to_string(e2e::freePort());
  const std::string port = std::to_string(e2e::freePort());
  // Ports of its own, not the defaults a service of scripts/run holds (5050, upstream
  // 5000): here they are replaced by free ones, as another test may hold those.
  for (const std::string& block : s.shell)
    for (const char* taken : {"5050", "5000"})
      EXPECT_EQ(block.find(taken), std::string::npos) << taken << " in:\n" << block;
  std::string start = replaced(s.shell[0], "build/release/tools/scgi-echo", echoBin, 1);
  start = replaced(start, "build/release/cmd/quillgate/quillgate", e2e::quillgateBin(), 1);
  start = replaced(start, "127.0.0.1:5001", "127.0.0.1:" + up, 2);
  start = replaced(start, "LISTEN_ADDR=127.0.0.1:5051", "LISTEN_ADDR=127.0.0.1:" + port, 1);
  const std::string good = replaced(s.shell[1], "127.0.0.1 5051", "127.0.0.1 " + port, 1);
  const std::string wrong = replaced(good, "req s3cret", "req nope", 2);

  char dir[] = "/tmp/qg-readme-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string d = dir;
  // The background jobs are stopped by their PIDs however the script ends.
  std::ofstream(d + "/try.sh") << "exec >" << d << "/out 2>" << d << "/log\n"
                               << start << "pids=$(jobs -p)\n"
                               << "trap 'kill $pids 2>/dev/null; wait' EXIT\n"
                               << "for _ in $(seq 200); do\n"
                               << "  grep -q 'quillgate listening' " << d << "/log &&\n"
                               << "    grep -q 'scgi-echo listening' " << d << "/out && break\n"
                               << "  sleep 0.05\n"
                               << "done\n"
                               << "(" << good << ") >" << d << "/good\n"
                               << "(" << wrong << ") >" << d << "/wrong\n";
  const std::string cmd =
      "env -i PATH=/usr/local/bin:/usr/bin:/bin timeout 60 bash " + d + "/try.sh";
  int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(d + "/log");

  EXPECT_EQ(withoutCR(readFile(d + "/good")), s.shown[0]);
  EXPECT_EQ(withoutCR(readFile(d + "/wrong")), s.shown[1]);
  const std::string log = readFile(d + "/log");
  std::string pattern = replaced(s.logged, "PORT", "[0-9]+", 1);
  EXPECT_TRUE(std::regex_search(log, std::regex(" " + pattern + "\n"))) << log;
  EXPECT_EQ(std::system(("rm -rf " + d).c_str()), 0);
}

}  // namespace
