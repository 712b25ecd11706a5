#pragma once
// Programs run by tests: the built program and real neighbours, as child processes whose output
// is collected in the background, with every wait bounded.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vell::test {

using namespace std::chrono_literals;

// A child process. Standard output and standard error are collected together by a reader
// thread, so a chatty child never blocks on a full pipe; standard input is /dev/null. The
// destructor kills and reaps a child that still runs.
class Child {
 public:
  // argv[0] is the program's path. env entries "NAME=value" are added to this process's
  // environment or replace a variable of that name; an entry "NAME=" alone removes NAME.
  explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const;
  // True once the output holds text `count` times; false when the limit passed or the output
  // ended first.
  bool waitFor(std::string_view text, std::chrono::milliseconds limit, int count = 1);
  // True once pred holds for the output so far; false when the limit passed or the output ended
  // first.
  bool waitUntil(const std::function<bool(const std::string&)>& pred,
                 std::chrono::milliseconds limit);
  void signal(int sig);
  // The exit status (128 + the signal for a child killed by one), or nothing when the child
  // still runs after the limit. Once the child has ended, its output is read to the end.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  void readOutput();

  pid_t pid_ = -1;
  int fd_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool ended_ = false;     // the output reached its end
  bool stopping_ = false;  // the destructor asks the reader to give up
};

struct Outcome {
  std::optional<int> status;  // nothing when the child had to be killed after the limit
  std::string output;
};

// Runs a program to its end, killing it after the limit.
Outcome runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                   std::chrono::milliseconds limit = 10s);

// Sets an environment variable of this process for the life of the guard, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace vell::test
