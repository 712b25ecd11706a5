// The command line of the real executable: what reaches stdout and stderr, and the status.
#include "cli/cli.hpp"
#include "support/usage.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

// Spawns the built executable for a table of argument vectors and compares stdout, stderr and exit
// status in full, then feeds random vectors to run() inside the test process. runBinary turns one
// vector into an Outcome, and a CliCase holds the values wanted for it. The expected usage text is
// kUsage itself, so a change to it would pass the table unseen; the size check in UsageTextIsExact
// is what notices a change of length.
extern char** environ;

namespace vell {
namespace {

using test::kClientListing;
using test::kServerListing;

struct Outcome {
  std::string out, err;
  int status = -1;
};

// Runs the binary with args and a bounded wait; kills it if it overstays.
Outcome runBinary(const std::vector<std::string>& args) {
  int outPipe[2], errPipe[2];
  EXPECT_EQ(pipe(outPipe), 0);
  EXPECT_EQ(pipe(errPipe), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the child in the order they were added: the write ends become descriptors
  // 1 and 2, then the child drops the read ends, which belong to the parent.
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, outPipe[0]);
  posix_spawn_file_actions_addclose(&fa, errPipe[0]);
  std::vector<char*> argv{const_cast<char*>(VELL_BINARY)};
  // argv borrows the strings in args, so args must stay unchanged until the spawn has returned.
  // The list has to end with a null pointer.
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, VELL_BINARY, &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends, or the reads below would never see end of file after the
  // child exits and each run would last until the deadline.
  close(outPipe[1]);
  close(errPipe[1]);
  Outcome o;
  // Both pipes are polled together, so a child that fills one is not left blocked while the parent
  // waits on the other.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  auto deadline = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(10));
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A negative fd marks a stream already finished, and poll skips it. POLLHUP counts as well,
      // because a closed pipe with nothing left in it may report that alone; the read then returns
      // 0 and closes the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? o.out : o.err).append(buf, size_t(n));
      }
    }
  }
  // A stream still open here means the deadline passed; without the kill, waitpid could block for
  // as long as the child runs.
  if (open > 0) kill(pid, SIGKILL);
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int ws = 0;
  waitpid(pid, &ws, 0);
  // A death by signal is reported as 128 plus its number, so the SIGKILL above shows as 137, a
  // status no case in the table expects.
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return o;
}

struct CliCase {
  std::vector<std::string> args;
  std::string out, err;
  int status;
};

TEST(Cli, UsageTextIsExact) {
  EXPECT_EQ(kUsage.size(), 286u);
  // The continuation line's bracket stands under the first dash of "--hub".
  auto column = [](size_t pos) { return pos - kUsage.rfind('\n', pos) - 1; };
  // On the first line there is no newline to find: rfind gives npos, and pos - npos - 1 wraps
  // round to pos, which is the right column there too.
  EXPECT_EQ(column(kUsage.find("[--server-name")), column(kUsage.find("--hub")));
}

// An error while parsing flags prints its message and the mode's own listing; a value out of range
// or a stray word prints the general usage. So a port of 65536 gets the usage, while twenty nines
// get "value out of range" and the listing.
TEST(Cli, DispatchVersionAndRefusals) {
  const std::string usage(kUsage);
  const std::string version = "vell-ducto 1.0.89\n";
  const CliCase cases[] = {
      {{}, "", usage, 2},
      {{"version"}, version, "", 0},
      {{"-version"}, version, "", 0},
      {{"--version"}, version, "", 0},
      {{"version", "--foo"}, version, "", 0},
      {{"---version"}, "", usage, 2},
      {{"Version"}, "", usage, 2},
      {{"-v"}, "", usage, 2},
      {{"--v"}, "", usage, 2},
      {{"version2"}, "", usage, 2},
      {{"SERVER"}, "", usage, 2},
      {{"-server"}, "", usage, 2},
      {{"help"}, "", usage, 2},
      {{"-h"}, "", usage, 2},
      {{""}, "", usage, 2},
      {{"--"}, "", usage, 2},
      {{"server", "-h"}, "", kServerListing, 2},
      {{"server", "-help"}, "", kServerListing, 2},
      {{"server", "--h"}, "", kServerListing, 2},
      {{"server", "--help=1"}, "", kServerListing, 2},
      {{"client", "--help"}, "", kClientListing, 2},
      {{"server", "--nosuch"}, "", "flag provided but not defined: -nosuch\n" + kServerListing, 2},
      {{"server", "--nosuch=3"},
       "",
       "flag provided but not defined: -nosuch\n" + kServerListing,
       2},
      {{"server", "--port"}, "", "flag needs an argument: -port\n" + kServerListing, 2},
      {{"server", "--port", "abc"},
       "",
       "invalid value \"abc\" for flag -port: parse error\n" + kServerListing,
       2},
      {{"server", "--port", "99999999999999999999"},
       "",
       "invalid value \"99999999999999999999\" for flag -port: value out of range\n" +
           kServerListing,
       2},
      {{"server", "--port", "_8086"},
       "",
       "invalid value \"_8086\" for flag -port: parse error\n" + kServerListing,
       2},
      {{"server", "---port=1"}, "", "bad flag syntax: ---port=1\n" + kServerListing, 2},
      {{"server", "--idle", "90s", "--", "extra"}, "", usage, 2},
      {{"server", "extra"}, "", usage, 2},
      {{"server", "--port", "0"}, "", usage, 2},
      {{"server", "--port", "65536"}, "", usage, 2},
      {{"server", "--wireguard-port", "0"}, "", usage, 2},
      {{"server", "--max-conns", "0"}, "", usage, 2},
      {{"server", "--idle", "0s"}, "", usage, 2},
      {{"client"}, "", usage, 2},
      {{"client", "--insecure", "false", "--hub", "h"}, "", usage, 2},
      {{"client", "--hub", "h", "--insecure", "--insecure-fallback"}, "", usage, 2},
      {{"client", "--insecure=maybe"},
       "",
       "invalid boolean value \"maybe\" for -insecure: parse error\n" + kClientListing,
       2},
  };
  for (const auto& c : cases) {
    // Brackets keep an empty argument visible: {""} is labelled "[]" and no arguments at all gives
    // an empty label.
    std::string label;
    for (auto& a : c.args) label += "[" + a + "]";
    auto o = runBinary(c.args);
    EXPECT_EQ(o.out, c.out) << label;
    EXPECT_EQ(o.err, c.err) << label;
    EXPECT_EQ(o.status, c.status) << label;
  }
}

// The constant seed gives the same 300 vectors on each run, so a failure can be repeated.
TEST(Cli, RandomArgumentVectorsNeverCrash) {
  // In-process, so the sanitizers see every path; only refusals can happen here because the
  // modes only start serving with valid options, which random words almost never are.
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {"-",    "--",       "=",  "port", "idle", "hub",
                                           "h",    "help",     "0x", "_",    "1",    "s",
                                           "\xff", "insecure", "µs", "9"};
  for (int i = 0; i < 300; ++i) {
    std::vector<std::string> args{rng() % 2 ? "server" : "client"};
    size_t n = rng() % 5;
    for (size_t k = 0; k < n; ++k) {
      std::string a;
      size_t parts = 1 + rng() % 4;
      // Joining up to four pieces can form real flags, such as "--", "port", "=" and "1" for
      // --port=1, as well as broken ones.
      for (size_t p = 0; p < parts; ++p) a += pieces[rng() % pieces.size()];
      args.push_back(a);
    }
    // Valid options would start a mode; make sure every vector carries a stray positional.
    args.push_back("stray");
    StringWriter out, err;
    int status = run(args, out, err);
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(out.text().empty());
  }
}

}  // namespace
}  // namespace vell
