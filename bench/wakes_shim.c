// Socket settings tried without a rebuild, preloaded by bench/wakes.sh (WAKES_PRELOAD) into the
// tunnel's processes and nginx; a measuring aid, never part of the product. Settings, from the
// environment, each off unless set:
//   SHIM_ONLY=a,b        only in programs of these names (vell-ducto-87e811d, nginx, ...)
//   SHIM_LOWAT=N         TCP_NOTSENT_LOWAT becomes N wherever the program sets it (-1: not set)
//   SHIM_TCP_LOWAT=N     and is set to N on every TCP socket that sets TCP_NODELAY
//   SHIM_RCVLOWAT=N      SO_RCVLOWAT N on every TCP socket that sets TCP_NODELAY
//   SHIM_SNDBUF=N, SHIM_RCVBUF=N   SO_SNDBUF / SO_RCVBUF on those sockets
//   SHIM_BUSY_POLL=US    SO_BUSY_POLL on every socket made
//   SHIM_SPIN_US=US      an epoll_wait that would sleep first polls for up to US microseconds
// Build: cc -O2 -shared -fPIC -o wakes_shim.so bench/wakes_shim.c -ldl
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>

static int on = -1;
static long lowat = -2, tcpLowat = -2, rcvlowat = -2, sndbuf = -2, rcvbuf = -2, busy = -2,
            spin = -2;

static long setting(const char* name) {
  const char* v = getenv(name);
  return v && *v ? strtol(v, 0, 10) : -2;
}

static int active(void) {
  if (on >= 0) return on;
  const char* only = getenv("SHIM_ONLY");
  on = 1;
  if (only && *only) {
    extern char* program_invocation_short_name;
    char list[512];
    strncpy(list, only, sizeof list - 1);
    list[sizeof list - 1] = 0;
    on = 0;
    for (char* t = strtok(list, ","); t; t = strtok(0, ","))
      if (strcmp(t, program_invocation_short_name) == 0) on = 1;
  }
  lowat = setting("SHIM_LOWAT");
  tcpLowat = setting("SHIM_TCP_LOWAT");
  rcvlowat = setting("SHIM_RCVLOWAT");
  sndbuf = setting("SHIM_SNDBUF");
  rcvbuf = setting("SHIM_RCVBUF");
  busy = setting("SHIM_BUSY_POLL");
  spin = setting("SHIM_SPIN_US");
  return on;
}

typedef int (*setsockopt_fn)(int, int, int, const void*, socklen_t);
static setsockopt_fn realSetsockopt(void) {
  static setsockopt_fn f;
  if (!f) f = (setsockopt_fn)dlsym(RTLD_NEXT, "setsockopt");
  return f;
}

static void setInt(int fd, int level, int name, long v) {
  if (v < 0) return;
  int x = (int)v;
  realSetsockopt()(fd, level, name, &x, sizeof x);
}

int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  if (!active()) return realSetsockopt()(fd, level, name, value, len);
  if (level == IPPROTO_TCP && name == TCP_NOTSENT_LOWAT && lowat != -2) {
    if (lowat == -1) return 0;
    int x = (int)lowat;
    return realSetsockopt()(fd, level, name, &x, sizeof x);
  }
  int r = realSetsockopt()(fd, level, name, value, len);
  if (level == IPPROTO_TCP && name == TCP_NODELAY) {
    setInt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, tcpLowat);
    setInt(fd, SOL_SOCKET, SO_RCVLOWAT, rcvlowat);
    setInt(fd, SOL_SOCKET, SO_SNDBUF, sndbuf);
    setInt(fd, SOL_SOCKET, SO_RCVBUF, rcvbuf);
  }
  return r;
}

int socket(int domain, int type, int protocol) {
  static int (*real)(int, int, int);
  if (!real) real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
  int fd = real(domain, type, protocol);
  if (fd >= 0 && active() && (domain == AF_INET || domain == AF_INET6))
    setInt(fd, SOL_SOCKET, SO_BUSY_POLL, busy);
  return fd;
}

static long long nowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

int epoll_wait(int ep, struct epoll_event* events, int max, int timeout) {
  static int (*real)(int, struct epoll_event*, int, int);
  if (!real) real = (int (*)(int, struct epoll_event*, int, int))dlsym(RTLD_NEXT, "epoll_wait");
  if (timeout != 0 && active() && spin > 0) {
    long long end = nowNs() + spin * 1000;
    do {
      int n = real(ep, events, max, 0);
      if (n != 0) return n;
    } while (nowNs() < end);
  }
  return real(ep, events, max, timeout);
}
