// Running the real binary: a child process with a captured log, loopback clients and a
// stand-in upstream whose behaviour each test chooses.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// The token every test uses; no log line may ever contain it.
inline const std::string kToken = "tok-5c1e-e2e";

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();
// A loopback port where nothing listens, nor will while this lives: a socket holds
// it bound without listening, so connecting there is refused, and no other process
// (another test running at the same time, say) can start listening on it.
class DeadPort {
 public:
  DeadPort();
  ~DeadPort();
  DeadPort(const DeadPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An abstract Unix listener made with listen(0) and its accept queue filled: a
// connection to it is refused with EAGAIN while this lives.
class FullUnixListener {
 public:
  FullUnixListener();
  ~FullUnixListener();
  FullUnixListener(const FullUnixListener&) = delete;
  const std::string& address() const { return address_; }  // "@name"

 private:
  int fd_ = -1;
  std::vector<int> queued_;
  std::string address_;
};

// Whether ::1 can be bound here (some containers have no IPv6).
bool haveIPv6Loopback();

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

// A directory under the system's temporary one, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qg-e2e");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A peer's process, its output in a log file; stopped by its PID (SIGTERM, then
// SIGKILL if it lingers), so whatever children it made are its to end. A ThreadSanitizer
// report in the log (of a service the peer started) fails the test.
class Process {
 public:
  Process(std::vector<std::string> argv, const std::string& log);
  Process(const Process&) = delete;
  ~Process();
  bool alive();
  // Waits for it to end: its raw wait status, or nullopt on time-out.
  std::optional<int> wait(Ms timeout = 30s);
  std::string log() const { return readFile(log_); }
  int pid() const { return pid_; }

 private:
  std::string log_;
  int pid_ = -1;
  std::optional<int> status_;  // once reaped: then its PID is no longer ours to signal
};

// SCGI request bytes: a netstring of the pairs in the given order, then the body.
std::string scgiRequest(const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::string& body);
// A well-formed request for /proxy/<token> with the body.
std::string goodRequest(const std::string& body = "hello", const std::string& token = kToken);

struct ChildOptions {
  std::map<std::string, std::string> env;  // the whole environment
  long fileLimit = 0;                      // RLIMIT_NOFILE, soft and hard; 0 leaves it
  bool oneCpu = false;                     // pin to one CPU (one worker)
  int cpus = 0;            // else pin to the first this many CPUs (as many workers); 0 leaves it
  int passFd = -1;         // handed to the child as descriptor 3, else closed
  bool listenPid = false;  // LISTEN_PID set to the child's own PID
  std::vector<int> ignored = {};  // signals the child starts with ignored
  // Descriptors the child inherits, from 5 on, one a letter: 'e' an epoll set, 'n' /dev/null.
  std::string inherit = {};
  std::vector<std::string> args = {};  // after the program's path
};

// A child process whose standard error is read line by line. In a ThreadSanitizer build
// it is told to end at its first report, and a report in its log fails the test.
class Child {
 public:
  Child(const std::string& path, const ChildOptions& opts);
  ~Child();

  // Waits for a line (timestamp stripped) containing `part`, among the lines from
  // index `from` on; returns it.
  std::optional<std::string> waitLine(const std::string& part, Ms timeout = 10s, size_t from = 0);
  // Every line so far, timestamps stripped (the stamp's format is checked as read).
  std::vector<std::string> lines();
  size_t lineCount();
  bool badStamp() const { return badStamp_; }

  // Waits for the process to end; the raw wait status, or nullopt on time-out.
  std::optional<int> wait(Ms timeout = 10s);
  void signal(int sig);
  // Closes our end of its standard error, so its next log line finds no reader.
  void closeLog();
  int pid() const { return pid_; }

 private:
  void readLoop();

  int pid_ = -1;
  int logFd_ = -1;
  int wakeR_ = -1, wakeW_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t dropped_ = 0;
  std::string partial_;
  std::atomic<bool> badStamp_{false};
  std::string sanitizerReport_;  // from its first ThreadSanitizer line on; under mu_
  std::optional<int> status_;
};

std::string quillgateBin();

// The service, started on a free loopback port with TOKEN and the given settings,
// ready once its start line is out. A LISTEN_ADDR holding "{port}" gets a free port
// there, another one if that was taken meanwhile; so does a METRICS_ADDR holding "{metrics}".
// On destruction it is stopped by its PID and its log is checked for the token.
class Service {
 public:
  using Env = std::map<std::string, std::string>;
  Service() : Service(Env{}) {}
  Service(std::initializer_list<Env::value_type> env, ChildOptions extra = {})
      : Service(Env(env), std::move(extra)) {}
  explicit Service(Env env, ChildOptions extra = {});
  Service(const Service&) = delete;
  ~Service();
  int port() const { return port_; }
  int metricsPort() const { return metricsPort_; }
  Child& child() { return *child_; }
  bool started() const { return started_; }

 private:
  int port_;
  int metricsPort_ = 0;
  std::unique_ptr<Child> child_;
  bool started_ = false;
};

// What the stand-in upstream does once it has read a whole request.
struct Behaviour {
  std::string answer = "Status: 200 OK\r\n\r\nok";
  size_t answerBytes = 0;  // when set: this many pattern bytes instead of `answer`
  bool readRequest = true;
  bool keepRequests = true;  // false: each is read whole but kept as an empty string
  bool holdOpen = false;     // keep the connection open after answering
  Ms delayBeforeAnswer{0};
  Ms delayAfterFirstByte{0};                     // send one byte, wait, send the rest
  bool reset = false;                            // abort the connection after half the answer
  std::function<void()> beforeAnswer = nullptr;  // when set: called once the request is read
};

class Upstream {
 public:
  // Listens on 127.0.0.1 (port 0) or, if unixPath is given, on that Unix socket path
  // ("@" first for the abstract namespace).
  explicit Upstream(Behaviour b = {}, const std::string& unixPath = "");
  ~Upstream();
  std::string address() const { return address_; }
  int accepted() const { return accepted_.load(); }
  // The requests received so far, each exactly as read (empty when not kept).
  std::vector<std::string> requests();
  bool waitRequests(size_t n, Ms timeout = 10s);

 private:
  void acceptLoop();
  void serve(int fd);

  Behaviour b_;
  int listenFd_ = -1;
  std::string address_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  int serving_ = 0;  // connections whose thread has not ended; under mu_
};

// The byte at offset i of a pattern answer.
inline char patternByte(size_t i) {
  return char('a' + i % 26);
}

struct Reply {
  std::string bytes;
  bool closed = false;  // the service closed (or reset) the connection
};

// Connects to host:port over TCP (IPv4 or IPv6 host text).
int connectTo(const std::string& host, int port);
// Sends the request, then reads until the service closes, or the time-out.
Reply exchange(int port, const std::string& request, Ms timeout = 10s,
               const std::string& host = "127.0.0.1");
// Reads until the peer closes, or the time-out.
Reply readAll(int fd, Ms timeout = 10s);
bool sendAll(int fd, const std::string& bytes);

std::string response(const std::string& status, const std::string& body);

// Raises this process's descriptor limit to its hard limit; false if that is below
// `need`, so a test that opens thousands of sockets can skip.
bool raiseOwnFileLimit(unsigned long need);

// The resident memory of a process, in bytes (0 if it cannot be read).
size_t residentBytes(int pid);

}  // namespace e2e
