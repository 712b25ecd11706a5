#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vell::test {

namespace {
using Clock = std::chrono::steady_clock;
}

Child::Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> envv;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& x : env)
      if (entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
    if (!replaced) envv.push_back(entry);
  }
  for (const auto& x : env)
    if (x.back() != '=') envv.push_back(x);
  std::vector<char*> argp, envp;
  for (const auto& a : args) argp.push_back(const_cast<char*>(a.c_str()));
  argp.push_back(nullptr);
  for (const auto& e : envv) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(fds[1], 2);
    // The test runner may block signals; the program must see them as a user's shell would.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  close(fds[1]);
  fd_ = fds[0];
}

Child::~Child() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) close(fd_);
}

bool Child::pump(std::chrono::milliseconds limit) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, int(limit.count())) <= 0) return true;
  char buf[4096];
  ssize_t n = read(fd_, buf, sizeof buf);
  if (n <= 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  err_.append(buf, size_t(n));
  return true;
}

bool Child::waitFor(const std::string& text, std::chrono::milliseconds limit) {
  return waitUntil([&](const std::string& err) { return err.find(text) != std::string::npos; },
                   limit);
}

bool Child::waitUntil(const std::function<bool(const std::string&)>& pred,
                      std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!pred(err_)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0 || !pump(left)) return pred(err_);
  }
  return true;
}

void Child::signal(int sig) {
  kill(pid_, sig);
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!reaped_) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = status;
      break;
    }
    if (Clock::now() > end) return std::nullopt;
    pump(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < 50 && pump(std::chrono::milliseconds(100)); ++i) {
  }
  if (!WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

Outcome runProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   std::chrono::milliseconds limit) {
  Child child(args, env);
  auto status = child.wait(limit);
  return Outcome{status, child.err()};
}

}  // namespace vell::test
