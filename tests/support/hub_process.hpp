#pragma once
// Test helpers: child processes with bounded waits, free loopback ports, temporary directories.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vell::hubtest {

using namespace std::chrono_literals;

// A child process whose standard error (and standard output) is collected in the background.
// The destructor kills and reaps a child that is still running.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const;
  // True once the output holds text `count` times; false when the time ran out first.
  bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout, int count = 1);
  void signal(int sig);
  // The exit status (128+signal for a signal), or nothing if the child is still running.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // After the exit: waits until the output pipe has been read to its end.
  void drain();

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::optional<int> status_;
};

// Runs a command to its end (bounded), giving its status and collected output.
std::pair<int, std::string> runCommand(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds timeout = 20s);

// A TCP or UDP port on 127.0.0.1 that was free a moment ago.
int freeTcpPort();
int freeUdpPort();

// A fresh directory under the system's temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Open descriptors of this process.
int countOpenFds();

// A self-signed certificate for 127.0.0.1 and "localhost", made with the openssl CLI.
struct TestCert {
  std::string certFile, keyFile;
};
TestCert makeTestCert(const std::string& dir);

// nginx in the foreground with its own prefix and temporary paths under dir, serving the
// site configuration `site` (a server block) in its http block. Stopped by the destructor.
class Nginx {
 public:
  Nginx(const std::string& dir, const std::string& site);
  ~Nginx();
  Child& process() { return *child_; }
  // Whether it is ready on port (accepts TCP) within the time.
  bool waitReady(int port, std::chrono::milliseconds timeout);

 private:
  std::unique_ptr<Child> child_;
};

std::string readFile(const std::string& path);
std::string replaceAll(std::string text, std::string_view from, std::string_view to);

}  // namespace vell::hubtest
