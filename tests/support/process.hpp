#pragma once
// Running the built program as a child process, with its standard error captured.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vell::test {

class Child {
 public:
  // Starts the program with args and the extra environment entries ("NAME=value"; an entry
  // "NAME=" alone removes NAME).
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until standard error holds text; false when the child ended or the limit passed.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit);
  // Waits until pred holds for standard error so far; false when the child ended first or the
  // limit passed.
  bool waitUntil(const std::function<bool(const std::string&)>& pred,
                 std::chrono::milliseconds limit);
  void signal(int sig);
  // The exit status, or nothing when the child did not end within the limit (or was killed).
  std::optional<int> wait(std::chrono::milliseconds limit);
  const std::string& err() const { return err_; }

 private:
  bool pump(std::chrono::milliseconds limit);  // reads what is there; false at end of file
  int pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string err_;
};

struct Outcome {
  std::optional<int> status;  // nothing when the child had to be killed
  std::string err;
};

// Runs the program to its end (killing it after the limit).
Outcome runProgram(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vell::test
