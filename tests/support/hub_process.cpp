/*
 * Runs programs as child processes and collects what they print, with helpers for ports, files,
 * certificates and nginx around that. Child's constructor forks, and a reader thread appends
 * stdout and stderr to out_ under mu_ until the pipe ends. wait reaps the process and keeps its
 * exit status in status_, which has no lock, so wait and signal belong on one thread. runCommand,
 * makeTestCert and Nginx build on Child.
 */
#include "support/hub_process.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vell::hubtest {

Child::Child(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // dup2 makes copies without the close-on-exec flag, so the program keeps stdout and stderr
    // while the pipe's original ends close at execv.
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execv(args[0], args.data());
    _exit(127);
  }
  // The reader sees the end of the pipe only when no write end is open, so the parent gives up its
  // own.
  close(fds[1]);
  fd_ = fds[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      out_.append(buf, size_t(n));
      cv_.notify_all();
    }
  });
}

Child::~Child() {
  // A live child would hold the pipe open and block the join below, so it is killed first.
  if (!wait(0ms)) {
    ::kill(pid_, SIGKILL);
    wait(5s);
  }
  if (reader_.joinable()) reader_.join();
  close(fd_);
}

void Child::drain() {
  // Output may still sit in the pipe after the exit; the reader ends once it has read it all.
  if (reader_.joinable()) reader_.join();
}

std::string Child::output() const {
  std::lock_guard lock(mu_);
  return out_;
}

static int countOf(const std::string& s, std::string_view text) {
  int n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size())) ++n;
  return n;
}

bool Child::waitForOutput(std::string_view text, std::chrono::milliseconds timeout, int count) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return countOf(out_, text) >= count; });
}

void Child::signal(int sig) {
  // Once the child is reaped, its pid may go to another process, so no signal is sent.
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  // waitpid reports an exit only once, so later calls answer from status_.
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A death by signal becomes 128 plus its number, as in shells: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::pair<int, std::string> runCommand(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds timeout) {
  Child c(argv);
  auto st = c.wait(timeout);
  // On a timeout the child may still run, so drain could block; the destructor of c kills it.
  if (!st) return {-1, c.output()};
  c.drain();
  return {*st, c.output()};
}

static int freePort(int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in a is 0, so the kernel picks a free one, which getsockname then reports.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int freeTcpPort() {
  return freePort(SOCK_STREAM);
}
int freeUdpPort() {
  return freePort(SOCK_DGRAM);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vell-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

int countOpenFds() {
  int n = 0;
  // The iterator's own descriptor is counted too, so compare results of this function only with
  // each other.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TestCert makeTestCert(const std::string& dir) {
  TestCert c{dir + "/cert.pem", dir + "/key.pem"};
  auto [st, out] = runCommand(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=localhost", "-addext",
       "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", c.keyFile, "-out", c.certFile});
  if (st != 0) throw std::runtime_error("openssl req failed: " + out);
  return c;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

Nginx::Nginx(const std::string& dir, const std::string& site) {
  std::filesystem::create_directories(dir + "/logs");
  std::ofstream(dir + "/site.conf") << site;
  // Each temporary stream is closed at the end of its statement, so both files are written out
  // before nginx starts.
  std::ofstream(dir + "/nginx.conf")
      << "worker_processes 1;\n"
         "pid "
      << dir << "/nginx.pid;\nerror_log " << dir
      << "/logs/error.log;\n"
         "events { worker_connections 256; }\n"
         "http {\n  access_log off;\n"
         "  client_body_temp_path "
      << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n  fastcgi_temp_path " << dir
      << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n  scgi_temp_path " << dir
      << "/scgi;\n  include " << dir << "/site.conf;\n}\n";
  // With daemon off nginx stays the direct child, so that wait and signal reach it.
  child_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e",
                               dir + "/logs/error.log", "-g", "daemon off;"});
}

Nginx::~Nginx() {
  child_->signal(SIGQUIT);
  if (!child_->wait(5s)) child_->signal(SIGKILL);
}

bool Nginx::waitReady(int port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // An nginx that has exited will not start to listen, so the wait ends early.
    if (child_->wait(0ms)) return false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace vell::hubtest
