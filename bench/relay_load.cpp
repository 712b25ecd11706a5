// Load generator for whole tunnels: datagrams per second, round-trip p50/p99 and relay CPU per
// million datagrams through the hub alone and through the whole path (client, nginx with TLS,
// hub), set beside a direct UDP echo (the floor) and udptunnel (the same 2-byte length framing
// over TCP), all measured in this run; then ping-pong (one datagram in flight) through each, and
// the hub's RSS per idle and per busy tunnel at 512 tunnels and after five bursts of 512. It ends
// with a summary of each figure as a ratio against its baseline, beside its target.
//
// It is a black box: it starts the built executable and speaks the wire protocol to it over
// sockets, so it measures any version of the hub alike.
//
//   relay_load [--hub path/to/vell-ducto] [--udptunnel /usr/bin/udptunnel] [--seconds 2]
//              [--nginx /usr/sbin/nginx] [--nginx-conf docs/nginx.conf]
//              [--front nginx|caddy|apache2|haproxy]
//              [--only hub|full|pingpong|memory]
#include "support/neighbours.hpp"
#include "support/sockets.hpp"
#include "support/wait.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kClientThreads = 4;
constexpr int kEchoThreads = 4;
constexpr size_t kHistogramUs = 200000;

uint64_t nowNs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

sockaddr_in addr(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  a.sin_port = htons(uint16_t(port));
  return a;
}

// A UDP port below the ephemeral range, so that no socket bound to port 0 meanwhile (the hub's
// per-tunnel sockets towards WireGuard, for one) takes it before the client binds it.
int fixedUdpPort(const std::vector<int>& taken) {
  static int next = [] {
    int low = 32768, high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    return std::max(1024, low - 16000) + int(getpid() % 8000);
  }();
  for (;; ++next) {
    if (std::find(taken.begin(), taken.end(), next) != taken.end()) continue;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = addr("127.0.0.1", next);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free) return next++;
  }
}

void setNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// ---- the UDP echo standing in for WireGuard ------------------------------------------------

struct EchoSocket {
  int fd;
  bool toFixed;  // reply to a fixed address (udptunnel) instead of the sender
  sockaddr_in fixed;
};

class Echo {
 public:
  // Reply-to-sender sockets sharing one port (SO_REUSEPORT), one per thread; the first binds
  // port 0 and the rest join it. Gives the port.
  int addShared() {
    int port = 0;
    for (int i = 0; i < kEchoThreads; ++i) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      port = bindTo(fd, "127.0.0.1", port);
      add({fd, false, {}});
    }
    return port;
  }
  // A socket on ip and a port of its own that replies to 127.0.0.1 at that same port. Gives the
  // port.
  int addFixed(const char* ip) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int port = bindTo(fd, ip, 0);
    add({fd, true, addr("127.0.0.1", port)});
    return port;
  }
  void start() {
    for (int t = 0; t < kEchoThreads; ++t) {
      threads_.emplace_back([this, t] { run(t); });
    }
  }
  ~Echo() {
    stop_ = true;
    for (auto& th : threads_) th.join();
    for (auto& s : sockets_) close(s.fd);
  }

 private:
  static int bindTo(int fd, const char* ip, int port) {
    auto a = addr(ip, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) perror("echo bind");
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void add(EchoSocket s) {
    setNonBlocking(s.fd);
    int big = 4 << 20;
    setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockets_.push_back(s);
  }
  void run(int t) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = t; i < sockets_.size(); i += kEchoThreads) {
      epoll_event ev{EPOLLIN, {.u64 = i}};
      epoll_ctl(ep, EPOLL_CTL_ADD, sockets_[i].fd, &ev);
    }
    constexpr int kBatch = 64;
    std::vector<char> bufs(kBatch * 2048);
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    sockaddr_in from[kBatch];
    epoll_event evs[64];
    while (!stop_) {
      int n = epoll_wait(ep, evs, 64, 50);
      for (int e = 0; e < n; ++e) {
        auto& s = sockets_[evs[e].data.u64];
        for (;;) {
          for (int i = 0; i < kBatch; ++i) {
            iovs[i] = {bufs.data() + i * 2048, 2048};
            msgs[i].msg_hdr = {};
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
          }
          int got = recvmmsg(s.fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
          if (got <= 0) break;
          for (int i = 0; i < got; ++i) {
            iovs[i].iov_len = msgs[i].msg_len;
            if (s.toFixed) from[i] = s.fixed;
          }
          sendmmsg(s.fd, msgs, unsigned(got), MSG_DONTWAIT);
        }
      }
    }
    close(ep);
  }
  std::vector<EchoSocket> sockets_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

// ---- child processes -------------------------------------------------------------------------

// nginx gets SIGTERM instead of SIGKILL so that its master takes its worker down with it.
pid_t spawn(const std::vector<std::string>& argv, int deathSignal = SIGKILL,
            const std::string& log = "/dev/null") {
  pid_t pid = fork();
  if (pid == 0) {
    // A relay must not outlive the generator, even when the generator is killed.
    prctl(PR_SET_PDEATHSIG, deathSignal);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void stopChild(pid_t pid) {
  kill(pid, SIGTERM);
  if (vell::test::eventually([pid] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 2s)) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool runQuiet(const std::vector<std::string>& argv) {
  int status = 0;
  return waitpid(spawn(argv), &status, 0) > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// /proc/PID/stat from the state field on (the command name may hold spaces).
std::string statTail(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto rp = s.rfind(')');
  return rp == std::string::npos || rp + 2 > s.size() ? "" : s.substr(rp + 2);
}

// nginx's worker is where the TLS work happens; its master only waits.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream rest(statTail(pid_t(std::stoi(name))));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) out.push_back(pid_t(std::stoi(name)));
  }
  return out;
}

// The processes below parent, at any depth: a front's workers, wherever it forks them.
std::vector<pid_t> descendantsOf(pid_t parent) {
  std::vector<pid_t> out = childrenOf(parent);
  for (size_t i = 0; i < out.size(); ++i)
    for (pid_t c : childrenOf(out[i])) out.push_back(c);
  return out;
}

// CPU seconds (user + system) a process has used so far.
double cpuSeconds(pid_t pid) {
  std::string tail = statTail(pid);
  if (tail.empty()) return 0;
  std::istringstream rest(tail);
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> f;
    if (i == 14) utime = std::stoul(f);
    if (i == 15) stime = std::stoul(f);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// A connection to a relay that may not listen yet, with TCP_NODELAY; -1 after 3 s.
int connectWithRetry(int port) {
  int fd = -1;
  vell::test::eventually(
      [&] {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto a = addr("127.0.0.1", port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
        close(fd);
        fd = -1;
        return false;
      },
      3s);
  if (fd >= 0) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// ---- the load ------------------------------------------------------------------------------

struct Tunnel {
  int fd = -1;
  bool framed = true;
  std::vector<char> in;  // partial frames
  size_t inLen = 0;
  std::vector<char> out;  // bytes not yet written
  int outstanding = 0;
  Clock::time_point lastProgress;
};

struct Stats {
  std::atomic<uint64_t> received{0};
  std::vector<std::atomic<uint32_t>> hist = std::vector<std::atomic<uint32_t>>(kHistogramUs);
  std::atomic<bool> recording{false};
};

class Load {
 public:
  Load(std::vector<Tunnel> tunnels, size_t size, int window)
      : tunnels_(std::move(tunnels)), size_(size), window_(window) {}

  void run(Stats& stats, std::atomic<bool>& stop) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kClientThreads; ++t) threads.emplace_back([&, t] { loop(t, stats, stop); });
    for (auto& th : threads) th.join();
  }

 private:
  void queue(Tunnel& tn, int count) {
    for (int i = 0; i < count; ++i) {
      size_t at = tn.out.size();
      if (tn.framed) {
        tn.out.resize(at + 2 + size_);
        tn.out[at] = char(size_ >> 8);
        tn.out[at + 1] = char(size_ & 0xff);
        at += 2;
      } else {
        tn.out.resize(at + size_);
      }
      uint64_t ts = nowNs();
      std::memcpy(tn.out.data() + at, &ts, sizeof ts);
    }
    tn.outstanding += count;
  }
  void flush(Tunnel& tn) {
    if (tn.framed) {
      size_t off = 0;
      while (off < tn.out.size()) {
        ssize_t n =
            send(tn.fd, tn.out.data() + off, tn.out.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        off += size_t(n);
      }
      tn.out.erase(tn.out.begin(), tn.out.begin() + long(off));
    } else {
      for (size_t off = 0; off + size_ <= tn.out.size(); off += size_)
        send(tn.fd, tn.out.data() + off, size_, MSG_DONTWAIT);
      tn.out.clear();
    }
  }
  void record(Stats& stats, const char* payload) {
    uint64_t ts;
    std::memcpy(&ts, payload, sizeof ts);
    if (!stats.recording.load(std::memory_order_relaxed)) return;
    uint64_t us = (nowNs() - ts) / 1000;
    stats.hist[std::min<uint64_t>(us, kHistogramUs - 1)].fetch_add(1, std::memory_order_relaxed);
    stats.received.fetch_add(1, std::memory_order_relaxed);
  }
  void loop(int t, Stats& stats, std::atomic<bool>& stop) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<char> buf(1 << 18);
    for (size_t i = size_t(t); i < tunnels_.size(); i += kClientThreads) {
      auto& tn = tunnels_[i];
      setNonBlocking(tn.fd);
      tn.in.resize(1 << 18);
      epoll_event ev{EPOLLIN, {.u64 = i}};
      epoll_ctl(ep, EPOLL_CTL_ADD, tn.fd, &ev);
      queue(tn, window_);
      flush(tn);
      tn.lastProgress = Clock::now();
    }
    epoll_event evs[64];
    while (!stop.load(std::memory_order_relaxed)) {
      int n = epoll_wait(ep, evs, 64, 20);
      for (int e = 0; e < n; ++e) {
        auto& tn = tunnels_[evs[e].data.u64];
        int done = 0;
        if (tn.framed) {
          ssize_t r = recv(tn.fd, tn.in.data() + tn.inLen, tn.in.size() - tn.inLen, MSG_DONTWAIT);
          if (r <= 0) continue;
          tn.inLen += size_t(r);
          size_t off = 0;
          while (tn.inLen - off >= 2) {
            size_t len = size_t(uint8_t(tn.in[off])) << 8 | uint8_t(tn.in[off + 1]);
            if (tn.inLen - off < 2 + len) break;
            if (len >= 8) record(stats, tn.in.data() + off + 2);
            off += 2 + len;
            ++done;
          }
          std::memmove(tn.in.data(), tn.in.data() + off, tn.inLen - off);
          tn.inLen -= off;
        } else {
          for (;;) {
            ssize_t r = recv(tn.fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (r <= 0) break;
            if (r >= 8) record(stats, buf.data());
            ++done;
          }
        }
        if (done) {
          tn.outstanding -= done;
          tn.lastProgress = Clock::now();
          queue(tn, done);
          flush(tn);
        }
      }
      // Datagrams lost on the way (a full socket buffer) are given up after a while.
      auto now = Clock::now();
      for (size_t i = size_t(t); i < tunnels_.size(); i += kClientThreads) {
        auto& tn = tunnels_[i];
        if (!tn.out.empty()) flush(tn);
        if (now - tn.lastProgress > 200ms) {
          int lost = tn.outstanding;
          tn.outstanding = 0;
          tn.lastProgress = now;
          queue(tn, std::min(std::max(lost, 1), window_));
          flush(tn);
        }
      }
    }
    close(ep);
  }
  std::vector<Tunnel> tunnels_;
  size_t size_;
  int window_;
};

// What one measurement sends: datagrams of `size` bytes over `count` tunnels, each with `window`
// datagrams in flight (1 for ping-pong, where the round trip is all there is).
struct Shape {
  size_t size;
  int count;
  int window = 64;
};

struct Result {
  double dps = 0, p50 = 0, p99 = 0, cpuPerMillion = 0;
  std::vector<double> partsPerMillion;  // CPU per million datagrams of each group in parts
};

Result measure(std::vector<Tunnel> tunnels, const Shape& shape, const std::vector<pid_t>& relays,
               double seconds, const std::vector<std::vector<pid_t>>& parts = {}) {
  Stats stats;
  std::atomic<bool> stop{false};
  Load load(std::move(tunnels), shape.size, shape.window);
  std::thread runner([&] { load.run(stats, stop); });
  std::this_thread::sleep_for(300ms);
  auto cpu = [&](const std::vector<pid_t>& pids) {
    double s = 0;
    for (auto p : pids) s += cpuSeconds(p);
    return s;
  };
  std::vector<double> parts0;
  for (const auto& g : parts) parts0.push_back(cpu(g));
  double cpu0 = cpu(relays);
  auto t0 = Clock::now();
  stats.recording = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stats.recording = false;
  auto elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu1 = cpu(relays);
  std::vector<double> parts1;
  for (const auto& g : parts) parts1.push_back(cpu(g));
  stop = true;
  runner.join();
  Result r;
  uint64_t total = stats.received.load();
  r.dps = double(total) / elapsed;
  if (total && !relays.empty()) r.cpuPerMillion = (cpu1 - cpu0) / double(total) * 1e6;
  for (size_t i = 0; i < parts.size(); ++i)
    r.partsPerMillion.push_back(total ? (parts1[i] - parts0[i]) / double(total) * 1e6 : 0);
  uint64_t seen = 0;
  bool have50 = false;
  for (size_t us = 0; us < kHistogramUs; ++us) {
    seen += stats.hist[us].load();
    if (!have50 && seen * 2 >= total) {
      r.p50 = double(us);
      have50 = true;
    }
    if (seen * 100 >= total * 99) {
      r.p99 = double(us);
      break;
    }
  }
  return r;
}

Result runDirect(const Shape& shape, double seconds) {
  Echo echo;
  int port = echo.addShared();
  echo.start();
  std::vector<Tunnel> ts(static_cast<size_t>(shape.count));
  for (auto& t : ts) {
    t.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = addr("127.0.0.1", port);
    connect(t.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    t.framed = false;
  }
  std::vector<int> fds;
  for (auto& t : ts) fds.push_back(t.fd);
  auto r = measure(std::move(ts), shape, {}, seconds);
  for (int fd : fds) close(fd);
  return r;
}

Result runUdptunnel(const std::string& path, const Shape& shape, double seconds) {
  // udptunnel serves one TCP connection per process and binds the UDP port it sends to on all
  // addresses, so each tunnel gets a process, the echo listens on 127.0.0.2 and answers to
  // 127.0.0.1 at that port.
  Echo echo;
  std::vector<pid_t> pids;
  std::vector<vell::test::HeldPort> tcpPorts(static_cast<size_t>(shape.count));
  for (const auto& tcp : tcpPorts) {
    int udp = echo.addFixed("127.0.0.2");
    pids.push_back(
        spawn({path, "-s", std::to_string(tcp.port()), "127.0.0.2/" + std::to_string(udp)}));
  }
  echo.start();
  std::vector<Tunnel> ts(static_cast<size_t>(shape.count));
  std::vector<int> fds;
  for (int i = 0; i < shape.count; ++i) {
    ts[size_t(i)].fd = connectWithRetry(tcpPorts[size_t(i)].port());
    fds.push_back(ts[size_t(i)].fd);
  }
  std::this_thread::sleep_for(50ms);
  auto r = measure(std::move(ts), shape, pids, seconds);
  for (int fd : fds) close(fd);
  for (auto p : pids) stopChild(p);
  return r;
}

// A tunnel on the hub: the upgrade request, then its fixed 77-byte switch answer. -1 when the
// hub refused or did not answer.
int openTunnel(int hubPort) {
  static const std::string kHead =
      "GET /vell-tunnel HTTP/1.1\r\nHost: hub\r\nConnection: Upgrade\r\nUpgrade: vell-wg/1\r\n\r\n";
  int fd = connectWithRetry(hubPort);
  if (fd < 0) return -1;
  send(fd, kHead.data(), kHead.size(), MSG_NOSIGNAL);
  char answer[77];
  size_t got = 0;
  while (got < sizeof answer) {
    ssize_t n = recv(fd, answer + got, sizeof answer - got, 0);
    if (n <= 0) break;
    got += size_t(n);
  }
  if (got < sizeof answer || std::strncmp(answer, "HTTP/1.1 101 ", 13) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

pid_t spawnHub(const std::string& path, int hubPort, int wgPort) {
  return spawn({path, "server", "--port", std::to_string(hubPort), "--wireguard-port",
                std::to_string(wgPort), "--max-conns", "4096"});
}

Result runHub(const std::string& path, const Shape& shape, double seconds) {
  Echo echo;
  int port = echo.addShared();
  vell::test::HeldPort held;
  int hubPort = held.port();
  echo.start();
  pid_t hub = spawnHub(path, hubPort, port);
  std::vector<Tunnel> ts(static_cast<size_t>(shape.count));
  std::vector<int> fds;
  for (auto& t : ts) {
    t.fd = openTunnel(hubPort);
    fds.push_back(t.fd);
  }
  auto r = measure(std::move(ts), shape, {hub}, seconds);
  for (int fd : fds) close(fd);
  stopChild(hub);
  return r;
}

// ---- the hub's memory: RSS per idle and per busy tunnel, and what stays after bursts ------------

long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// Waits (bounded) until the hub holds no more descriptors than `idle`: every closed tunnel is
// gone from it.
void waitForFds(pid_t hub, int idle) {
  vell::test::eventually([&] { return vell::test::countOpenFds(hub) <= idle; }, 10s);
}

struct Memory {
  long startKb = 0;          // the hub before any tunnel
  double idlePerTunnel = 0;  // KB per open tunnel with no traffic
  double busyPerTunnel = 0;  // KB per tunnel while every tunnel carries traffic
  long afterKb = 0;          // after every burst has closed
  int bursts = 0, tunnels = 0;
};

// Opens `tunnels` tunnels, loads them all for a while, closes them; `bursts` times over. The
// first burst gives the idle and busy figures; the RSS after the last one shows what the hub kept.
Memory runHubMemory(const std::string& path, int tunnels, int bursts, size_t size) {
  Echo echo;
  int port = echo.addShared();
  vell::test::HeldPort held;
  int hubPort = held.port();
  echo.start();
  pid_t hub = spawnHub(path, hubPort, port);
  Memory m;
  m.tunnels = tunnels;
  int probeFd = connectWithRetry(hubPort);  // the hub listens
  close(probeFd);
  std::this_thread::sleep_for(300ms);
  int idleFds = vell::test::countOpenFds(hub);
  m.startKb = rssKb(hub);
  for (int b = 0; b < bursts; ++b) {
    std::vector<Tunnel> ts(static_cast<size_t>(tunnels));
    std::vector<int> fds;
    for (auto& t : ts) {
      t.fd = openTunnel(hubPort);
      if (t.fd < 0) {
        std::fprintf(stderr, "memory: the hub refused tunnel %zu\n", fds.size());
        break;
      }
      fds.push_back(t.fd);
    }
    ts.resize(fds.size());
    std::this_thread::sleep_for(300ms);
    if (b == 0) m.idlePerTunnel = double(rssKb(hub) - m.startKb) / double(fds.size());
    Stats stats;
    std::atomic<bool> stop{false};
    Load load(std::move(ts), size, 64);
    std::thread runner([&] { load.run(stats, stop); });
    std::this_thread::sleep_for(1s);
    if (b == 0) m.busyPerTunnel = double(rssKb(hub) - m.startKb) / double(fds.size());
    stop = true;
    runner.join();
    for (int fd : fds) close(fd);
    waitForFds(hub, idleFds);
    ++m.bursts;
  }
  std::this_thread::sleep_for(500ms);
  m.afterKb = rssKb(hub);
  stopChild(hub);
  return m;
}

// ---- the whole path: client -> nginx (TLS) -> hub -> echo ---------------------------------------

struct FullSetup {
  std::string dir;  // temp dir holding certificates, nginx config, logs
  std::string ca, cert, key;
  std::string nginx, nginxConf;  // nginx binary, and the server block users get
  std::string serverBlock;       // nginxConf's text
  // Another web server in front, started with its docs/ configuration by the test lab's script.
  std::string front = "nginx", frontsScript;
  bool ok = false;
  bool keep = false;  // a row failed: leave the logs for a look
};

bool replaceOnce(std::string& s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  if (at == std::string::npos) return false;
  s.replace(at, from.size(), to);
  return true;
}

// A CA the client is told to trust and a hub leaf for IP 127.0.0.1, made fresh for this run.
FullSetup makeFullSetup(const std::string& nginx, const std::string& nginxConf,
                        const std::string& front, const std::string& frontsScript) {
  FullSetup f;
  f.front = front;
  f.frontsScript = frontsScript;
  f.nginx = nginx;
  f.nginxConf = nginxConf;
  char tmpl[] = "/tmp/relay_load.XXXXXX";
  if (!mkdtemp(tmpl)) return f;
  f.dir = tmpl;
  std::filesystem::create_directories(f.dir + "/logs");
  std::filesystem::create_directories(f.dir + "/tmp");
  f.ca = f.dir + "/ca.pem";
  f.cert = f.dir + "/hub.pem";
  f.key = f.dir + "/hub.key";
  std::ofstream(f.dir + "/leaf.ext") << "subjectAltName=IP:127.0.0.1\n";
  const std::string o = "/usr/bin/openssl";
  bool made =
      runQuiet({o, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f.dir + "/ca.key",
                "-out", f.ca, "-days", "1", "-subj", "/CN=relay_load CA", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}) &&
      runQuiet({o, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", f.key, "-out",
                f.dir + "/hub.csr", "-subj", "/CN=127.0.0.1"}) &&
      runQuiet({o, "x509", "-req", "-in", f.dir + "/hub.csr", "-CA", f.ca, "-CAkey",
                f.dir + "/ca.key", "-CAcreateserial", "-out", f.cert, "-days", "1", "-extfile",
                f.dir + "/leaf.ext"});
  if (!made) {
    std::fprintf(stderr, "full path: openssl could not make the certificates\n");
    return f;
  }
  if (f.front != "nginx") {
    f.ok = true;
    return f;
  }
  std::ifstream in(nginxConf);
  f.serverBlock.assign(std::istreambuf_iterator<char>(in), {});
  if (f.serverBlock.empty()) {
    std::fprintf(stderr, "full path: cannot read %s\n", nginxConf.c_str());
    return f;
  }
  f.ok = true;
  return f;
}

// docs/nginx.conf with this run's port, certificates and hub, inside a minimal main config.
std::string writeNginxConf(const FullSetup& f, int tlsPort, int hubPort) {
  std::string block = f.serverBlock;
  bool all = replaceOnce(block, "listen 443 ssl;",
                         "listen 127.0.0.1:" + std::to_string(tlsPort) + " ssl;") &&
             replaceOnce(block, "/etc/ssl/certs/hub.example.net.pem", f.cert) &&
             replaceOnce(block, "/etc/ssl/private/hub.example.net.key", f.key);
  // The hub's address appears once per location.
  while (replaceOnce(block, "127.0.0.1:8086", "127.0.0.1:" + std::to_string(hubPort))) {
  }
  if (!all) {
    std::fprintf(stderr, "full path: %s no longer has the lines to adapt\n", f.nginxConf.c_str());
    return "";
  }
  // Loopback only: the site's IPv6 line would listen on every address at port 443.
  replaceOnce(block, "    listen [::]:443 ssl;\n", "");
  // Every client of the bench comes from 127.0.0.1, so the per-address share of tunnels would
  // refuse all but the first few of them.
  for (size_t at = 0; (at = block.find("limit_conn ", at)) != std::string::npos; at += 3)
    block.insert(at, "# ");
  return vell::test::writeNginxConf(f.dir, block);
}

// Sends a datagram to each client's --listen port until one has come back through every
// client: each has reached the hub through nginx. Stale replies are drained so they do not count
// in the load. Returns the index of a client that never answered, or -1.
int probe(const std::vector<int>& fds, size_t size) {
  std::vector<char> buf(std::max<size_t>(size, 2048));
  std::vector<bool> answered(fds.size());
  size_t left = fds.size();
  for (auto deadline = Clock::now() + 20s; left && Clock::now() < deadline;) {
    for (size_t i = 0; i < fds.size(); ++i)
      if (!answered[i]) send(fds[i], buf.data(), size, MSG_DONTWAIT);
    std::this_thread::sleep_for(50ms);
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!answered[i] && recv(fds[i], buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
        answered[i] = true;
        --left;
      }
    }
  }
  std::this_thread::sleep_for(100ms);
  for (int fd : fds)
    while (recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
    }
  auto missing = std::find(answered.begin(), answered.end(), false);
  return missing == answered.end() ? -1 : int(missing - answered.begin());
}

Result runFull(const std::string& path, FullSetup& f, const Shape& shape, double seconds) {
  if (!f.ok) return {};
  vell::test::HeldPort heldHub, heldTls;
  int hubPort = heldHub.port(), tlsPort = heldTls.port();
  std::string conf;
  if (f.front == "nginx") {
    conf = writeNginxConf(f, tlsPort, hubPort);
    if (conf.empty()) return {};
  }
  Echo echo;
  int port = echo.addShared();
  echo.start();
  pid_t hub = spawn({path, "server", "--port", std::to_string(hubPort), "--wireguard-port",
                     std::to_string(port), "--max-conns", "4096"},
                    SIGKILL, f.dir + "/logs/hub.log");
  pid_t nginx;
  if (f.front == "nginx") {
    nginx = spawn({f.nginx, "-c", conf, "-p", f.dir + "/", "-e", f.dir + "/logs/error.log", "-g",
                   "daemon off;"},
                  SIGTERM);
  } else {
    // The lab's script writes the front's configuration from docs/ and starts it, without the
    // per-address limit (every client here comes from 127.0.0.1); the shell stays as its parent
    // and takes it down when told to stop.
    std::string dir = f.dir + "/" + f.front + "-" + std::to_string(tlsPort);
    nginx =
        spawn({"/bin/bash", "-c",
               "source \"$0\" && FRONT_NO_LIMIT=1 front_start \"$1\" \"$2\" \"$3\" \"$4\" \"$5\" "
               "\"$6\" && "
               "trap 'kill -TERM $(cat \"$2/pid\"); wait' TERM && wait",
               f.frontsScript, f.front, dir, std::to_string(tlsPort), f.cert, f.key,
               std::to_string(hubPort)},
              SIGTERM, f.dir + "/logs/front.log");
  }
  // Both listen before any client starts, so no client waits out a reconnect delay.
  for (int p : {hubPort, tlsPort}) {
    int fd = connectWithRetry(p);
    if (fd >= 0) close(fd);
  }
  std::vector<pid_t> clients;
  std::vector<Tunnel> ts(static_cast<size_t>(shape.count));
  std::vector<int> fds;
  std::vector<int> taken{port};
  for (auto& t : ts) {
    int cport = fixedUdpPort(taken);
    taken.push_back(cport);
    clients.push_back(spawn({path, "client", "--hub", "127.0.0.1:" + std::to_string(tlsPort),
                             "--listen", "127.0.0.1:" + std::to_string(cport), "--ca", f.ca},
                            SIGKILL,
                            f.dir + "/logs/client-" + std::to_string(clients.size()) + ".log"));
    t.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = addr("127.0.0.1", cport);
    connect(t.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    t.framed = false;
    fds.push_back(t.fd);
  }
  int silent = probe(fds, shape.size);
  bool up = silent < 0;
  f.keep |= !up;
  if (!up)
    std::fprintf(stderr, "full path: no echo through client %d (logs in %s)\n", silent,
                 f.dir.c_str());
  Result r;
  if (up) {
    std::vector<pid_t> workers = descendantsOf(nginx);
    std::vector<pid_t> all = clients;
    all.push_back(hub);
    all.insert(all.end(), workers.begin(), workers.end());
    r = measure(std::move(ts), shape, all, seconds, {clients, workers, {hub}});
  }
  for (int fd : fds) close(fd);
  for (auto p : clients) kill(p, SIGTERM);
  for (auto p : clients) stopChild(p);
  stopChild(nginx);
  stopChild(hub);
  return r;
}

// One line of the closing summary: a figure of this run beside its target.
struct Row {
  std::string what;
  double value;
  bool atMost;  // the target is a ceiling (else a floor)
  double target;
  const char* unit;  // "x" for a ratio, " KB" for a size
};

void printSummary(const std::vector<Row>& rows) {
  std::printf("%-62s %10s %12s\n", "row (1400-byte datagrams)", "this run", "target");
  for (const auto& r : rows) {
    bool met = r.atMost ? r.value <= r.target : r.value >= r.target;
    char value[32], target[32];
    std::snprintf(value, sizeof value, "%.2f%s", r.value, r.unit);
    std::snprintf(target, sizeof target, "%s %.2f%s", r.atMost ? "<=" : ">=", r.target, r.unit);
    std::printf("%-62s %10s %12s  %s\n", r.what.c_str(), value, target, met ? "met" : "missed");
  }
}

double ratio(double a, double b) {
  return b > 0 ? a / b : 0;
}

constexpr const char* kUsage =
    R"(usage: relay_load [--hub path/to/vell-ducto] [--udptunnel /usr/bin/udptunnel] [--seconds 2]
                  [--nginx /usr/sbin/nginx] [--nginx-conf docs/nginx.conf]
                  [--front nginx|caddy|apache2|haproxy] [--only hub|full|pingpong|memory]

Datagrams per second, round trip p50/p99 and relay CPU per million datagrams through the hub
alone and through the whole path (client, web server with TLS, hub), beside a direct UDP echo
and udptunnel measured in the same run; then ping-pong (one datagram in flight) and the hub's
memory per idle and per busy tunnel. It ends with each figure as a ratio beside its target.

  --hub PATH          the executable to measure (the one beside this program by default)
  --udptunnel PATH    the other relay the hub is set beside
  --seconds S         how long each shape runs
  --nginx PATH        nginx's executable
  --nginx-conf PATH   the site configuration put in front of the hub
  --front NAME        caddy, apache2 or haproxy in nginx's place, with its file from docs/
  --only WHAT         one part alone: hub, full, pingpong or memory
)";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  std::string self = argv[0];
  std::string hub = self.substr(0, self.rfind('/') + 1) + "vell-ducto";
  std::string udptunnel = "/usr/bin/udptunnel";
  std::string nginx = "/usr/sbin/nginx";
  std::string nginxConf =
      (std::filesystem::path(__FILE__).parent_path().parent_path() / "docs/nginx.conf").string();
  std::string front = "nginx";
  const std::string frontsScript =
      (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/lab/fronts.sh")
          .string();
  double seconds = 2;
  // Measure one part alone: "hub" or "full" (for profiling), "pingpong", "memory".
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--hub") hub = argv[i + 1];
    if (k == "--udptunnel") udptunnel = argv[i + 1];
    if (k == "--seconds") seconds = std::stod(argv[i + 1]);
    if (k == "--only") only = argv[i + 1];
    if (k == "--nginx") nginx = argv[i + 1];
    if (k == "--nginx-conf") nginxConf = argv[i + 1];
    if (k == "--front") front = argv[i + 1];
  }
  signal(SIGPIPE, SIG_IGN);
  // Each line shows as it is measured, into a file too.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // 512 tunnels and their udptunnel and client processes need more than the usual 1024.
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  FullSetup full;
  if (only != "hub" && only != "memory")
    full = makeFullSetup(nginx, nginxConf, front, frontsScript);
  auto line = [](const Shape& s, const char* name, const Result& r) {
    std::printf("%-6zu %-8d %-7d %-10s %12.0f %8.0f %8.0f %14.3f\n", s.size, s.count, s.window,
                name, r.dps, r.p50, r.p99, r.cpuPerMillion);
  };
  constexpr int kTunnels = 512, kBursts = 5;
  auto memoryLine = [&](const Memory& m) {
    std::printf(
        "hub RSS: %ld KB at start; %.1f KB per idle tunnel and %.1f KB per busy tunnel at %d; "
        "%ld KB after %d bursts of %d\n\n",
        m.startKb, m.idlePerTunnel, m.busyPerTunnel, m.tunnels, m.afterKb, m.bursts, m.tunnels);
  };
  if (only == "memory") {
    memoryLine(runHubMemory(hub, kTunnels, kBursts, 1400));
    return 0;
  }
  std::printf("%-6s %-8s %-7s %-10s %12s %8s %8s %14s\n", "size", "tunnels", "window", "path",
              "dgram/s", "p50us", "p99us", "cpu s/Mdgram");
  if (only == "hub" || only == "full") {
    for (size_t size : {size_t(100), size_t(1400)}) {
      for (int count : {1, 64}) {
        Shape s{size, count};
        Result r = only == "hub" ? runHub(hub, s, seconds) : runFull(hub, full, s, seconds);
        line(s, only.c_str(), r);
        if (r.partsPerMillion.size() == 3)
          std::printf(
              "       cpu s/Mdgram by process: client %.3f, %s %.3f, hub %.3f"
              " (client cpu vs hub's %.2fx)\n",
              r.partsPerMillion[0], full.front.c_str(), r.partsPerMillion[1], r.partsPerMillion[2],
              ratio(r.partsPerMillion[0], r.partsPerMillion[2]));
      }
    }
    if (!full.dir.empty() && !full.keep) std::filesystem::remove_all(full.dir);
    return 0;
  }

  std::vector<Row> rows;
  // One shape through the four paths in turn (braces keep the order), each printed.
  struct Paths {
    Result d, u, h, w;
  };
  auto runPaths = [&](const Shape& s) {
    Paths p{runDirect(s, seconds), runUdptunnel(udptunnel, s, seconds), runHub(hub, s, seconds),
            runFull(hub, full, s, seconds)};
    line(s, "direct", p.d);
    line(s, "udptunnel", p.u);
    line(s, "hub", p.h);
    line(s, "full", p.w);
    if (p.w.partsPerMillion.size() == 3)
      std::printf("       full cpu s/Mdgram by process: client %.3f, %s %.3f, hub %.3f\n",
                  p.w.partsPerMillion[0], full.front.c_str(), p.w.partsPerMillion[1],
                  p.w.partsPerMillion[2]);
    return p;
  };
  // Ping-pong: one datagram in flight, so the figure is the round trip through each relay.
  auto pingPong = [&] {
    auto [d, u, h, w] = runPaths(Shape{1400, 1, 1});
    std::printf("\n");
    rows.push_back({"hub alone, ping-pong: p50 vs direct", ratio(h.p50, d.p50), true, 2, "x"});
    rows.push_back({"hub alone, ping-pong: p50 vs udptunnel", ratio(h.p50, u.p50), true, 1, "x"});
    rows.push_back({"hub alone, ping-pong: cpu per dgram vs udptunnel",
                    ratio(h.cpuPerMillion, u.cpuPerMillion), true, 0.8, "x"});
  };
  if (only == "pingpong") {
    pingPong();
    printSummary(rows);
    return 0;
  }
  for (size_t size : {size_t(100), size_t(1400)}) {
    for (int count : {1, 64}) {
      auto [d, u, h, w] = runPaths(Shape{size, count});
      double client = 0, hubPart = 0;
      if (w.partsPerMillion.size() == 3) {
        client = w.partsPerMillion[0];
        hubPart = w.partsPerMillion[2];
      }
      std::printf("\n");
      if (size != 1400) continue;
      std::string shape = count == 1 ? "1 tunnel" : std::to_string(count) + " tunnels";
      rows.push_back({"hub alone, " + shape + ", 64 in flight: dgram/s vs direct",
                      ratio(h.dps, d.dps), false, 0.6, "x"});
      rows.push_back({"hub alone, " + shape + ", 64 in flight: dgram/s vs udptunnel",
                      ratio(h.dps, u.dps), false, 6, "x"});
      rows.push_back({"hub alone, " + shape + ", 64 in flight: cpu per dgram vs udptunnel",
                      ratio(h.cpuPerMillion, u.cpuPerMillion), true, 0.12, "x"});
      rows.push_back({"whole path, " + shape + ", 64 in flight: dgram/s vs direct",
                      ratio(w.dps, d.dps), false, 0.25, "x"});
      rows.push_back({"whole path, " + shape + ", 64 in flight: client cpu vs hub's",
                      ratio(client, hubPart), true, 1, "x"});
    }
  }

  pingPong();

  auto m = runHubMemory(hub, kTunnels, kBursts, 1400);
  memoryLine(m);
  rows.push_back({"hub RSS per idle tunnel at 512", m.idlePerTunnel, true, 16, " KB"});
  rows.push_back(
      {"hub RSS per busy tunnel at 512 (64 in flight each)", m.busyPerTunnel, true, 64, " KB"});
  rows.push_back({"hub RSS after 5 bursts of 512 tunnels vs start",
                  ratio(double(m.afterKb), double(m.startKb)), true, 2, "x"});

  printSummary(rows);
  if (!full.dir.empty() && !full.keep) std::filesystem::remove_all(full.dir);
  return 0;
}
