#include "cli.hpp"

#include <unistd.h>
#include <csignal>
#include <cstdlib>

int main(int argc, char** argv) {
  // A peer that goes away must never kill the process through a write.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  vell::FdWriter out(STDOUT_FILENO), err(STDERR_FILENO);
  // An empty argument list (not even a program name) is treated like no arguments at all.
  int status = vell::run(args, out, err);
  // Leave at once: the stop has already closed every tunnel, and nothing else must run.
  std::_Exit(status);
}
