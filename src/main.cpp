#include "cli/cli.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

// g++ says __SANITIZE_ADDRESS__, clang says __has_feature(address_sanitizer).
#if defined(__SANITIZE_ADDRESS__)
#define VELL_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELL_LEAK_CHECK 1
#endif
#endif
#ifdef VELL_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  // A peer that goes away must never kill the process through a write.
  std::signal(SIGPIPE, SIG_IGN);
  // glibc gives each thread that allocates an arena of its own, up to eight per core, and each
  // reserves 64 MiB of address space: with a thread per core that is what a limit on the address
  // space (RLIMIT_AS, a unit's MemoryMax does not count it) meets long before the tunnels. The
  // data path allocates nothing per datagram and each thread keeps a cache of small blocks of
  // its own, so one arena shared by all costs little. MALLOC_ARENA_MAX, when set, still rules.
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 1);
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
#ifdef VELL_LEAK_CHECK
  // _Exit skips the sanitizer's check at exit, so a sanitizer build runs it here, once run() has
  // released everything it made, and fails as LeakSanitizer itself would.
  if (__lsan_do_recoverable_leak_check()) status = 23;
#endif
  // Leave at once: the stop has already closed every tunnel, and nothing else must run.
  std::_Exit(status);
}
