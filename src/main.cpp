#include "cli/cli.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

int main(int argc, char** argv) {
  // A peer that goes away must never kill the process through a write.
  std::signal(SIGPIPE, SIG_IGN);
  // Every tunnel holds two descriptors; the default soft limit of 1024 would cap a hub run by
  // hand at about 500 tunnels whatever --max-conns says, so take what the hard limit allows.
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  vell::FdWriter out(STDOUT_FILENO), err(STDERR_FILENO);
  // An empty argument list (not even a program name) is treated like no arguments at all.
  int status = vell::run(args, out, err);
  // Leave at once: the stop has already closed every tunnel, and nothing else must run.
  std::_Exit(status);
}
