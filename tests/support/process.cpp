/*
 * Forks a program with its output on a pipe, which a reader thread drains into out_ until end of
 * file or until the destructor sets stopping_. The mutex mu_ guards out_, ended_ and stopping_,
 * and cv_ wakes waiters on new text or the end. The exit status is kept apart from these: status_
 * is set without the lock in wait(), so wait() and signal() belong to one thread.
 */
#include "support/process.hpp"
#include "support/wait.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace vell::test {

namespace {

int countOf(const std::string& s, std::string_view text) {
  int n = 0;
  // Matches do not overlap: "aa" is found twice in "aaaa". text must be non-empty for the search
  // to advance.
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size())) ++n;
  return n;
}

std::string nameOf(const std::string& entry) {
  // The '=' is kept, so "PATH=/bin" gives "PATH="; an entry without '=' gives an empty string.
  return entry.substr(0, entry.find('=') + 1);
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<std::string> envv;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& x : env) replaced = replaced || nameOf(entry) == nameOf(x);
    if (!replaced) envv.push_back(entry);
  }
  for (const auto& x : env)
    if (x.back() != '=') envv.push_back(x);
  // These arrays point into argv and envv, and are built before the fork because allocating in the
  // child of a threaded process could deadlock.
  std::vector<char*> argp, envp;
  for (const auto& a : argv) argp.push_back(const_cast<char*>(a.c_str()));
  argp.push_back(nullptr);
  for (const auto& e : envv) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps the pipe ends out of other programs; the copies dup2 makes lack the flag
  // and survive execve.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    // The test runner may block signals; the program must see them as a user's shell would.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argp[0], argp.data(), envp.data());
    // Reached only when execve fails; 127 is also a shell's status for a command not found.
    _exit(127);
  }
  // With this write end left open, the reader would never see end of file.
  close(fds[1]);
  fd_ = fds[0];
  reader_ = std::thread([this] { readOutput(); });
}

void Child::readOutput() {
  char buf[4096];
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    // Bounded, so that a grandchild that keeps the pipe open cannot hold the destructor up.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 100) == 0) continue;
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    out_.append(buf, size_t(n));
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

Child::~Child() {
  if (!wait(0ms)) {
    ::kill(pid_, SIGKILL);
    wait(5s);
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  reader_.join();
  close(fd_);
}

std::string Child::output() const {
  std::lock_guard lock(mu_);
  return out_;
}

bool Child::waitFor(std::string_view text, std::chrono::milliseconds limit, int count) {
  return waitUntil([&](const std::string& out) { return countOf(out, text) >= count; }, limit);
}

bool Child::waitUntil(const std::function<bool(const std::string&)>& pred,
                      std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  notified(cv_, lock, limit, [&] { return ended_ || pred(out_); });
  // The text decides, not the reason the wait ended. pred runs under mu_, so it must not call
  // output().
  return pred(out_);
}

void Child::signal(int sig) {
  // Once reaped, the pid may belong to another process, so nothing is sent.
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  bool ended = eventually(
      [&] {
        int st = 0;
        // A child can be reaped only once, so the status is kept for later calls. SIGKILL (9)
        // gives 137.
        if (!status_ && waitpid(pid_, &st, WNOHANG) == pid_)
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_.has_value();
      },
      limit);
  if (!ended) return std::nullopt;
  std::unique_lock lock(mu_);
  // The exit can be seen before the last output is read; the bound covers a grandchild that still
  // holds the pipe.
  notified(cv_, lock, 5s, [&] { return ended_; });
  return status_;
}

Outcome runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   std::chrono::milliseconds limit) {
  Child child(argv, env);
  // When the limit passes, status is empty and the Child destructor does the killing on return.
  auto status = child.wait(limit);
  return Outcome{status, child.output()};
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // old_ stays empty for an unset variable, which the destructor then removes rather than setting
  // it to "".
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace vell::test
