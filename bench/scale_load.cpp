// Scale bench: thousands of tunnels on one hub, from one load generator process that holds
// every connection itself and speaks TLS and the upgrade on its own, as the client does.
//
// For the hub alone (plain HTTP on its port) and for the whole path (TLS through nginx with
// docs/nginx.conf in front of the hub), at 512, 2,048, 8,192 and 16,384 tunnels (each step only
// where the descriptor limit holds it): every tunnel idle with a keepalive every 25 s, then 1 %
// of them busy. Per step: the hub's RSS per tunnel, its CPU per second of idle tunnels, /healthz
// latency against a hub with no tunnel, the busy tunnels' rate against 64 tunnels that are all
// busy, and nginx's RSS and CPU beside the hub's. Then the reconnect storm: N tunnels through
// nginx, the hub restarted (and then nginx restarted) under them; the time until all N are back,
// the set-up rate against nginx's own rate for a plain TLS request measured in the same run, and
// every refusal. Tunnels reconnect as the client does: 1 s after a connection ends, then after a
// pause that doubles from 1 s to 30 s, without jitter. Last, the front step: tunnels through
// nginx downloading from WireGuard's side, the hub's CPU per datagram before and after each has
// carried the 256 KB past which the hub also reads nginx's connection to the client (found and
// read through netlink), at the same pace in the same run.
//
// The generator is a load generator, not a client: it checks no certificate (no chain, no name),
// so that its own TLS work does not bound the rates it measures; the hub and nginx do exactly
// the work they do in production. See --help.
#include "client/tls.hpp"
#include "support/certs.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using vell::test::Child;

constexpr auto use = net::as_tuple(net::use_awaitable);
// One per core: the storm's set-ups and nginx's plain TLS rate are then bounded by the machine,
// not by the generator's share of it.
const int kGeneratorThreads = int(std::max(4u, std::thread::hardware_concurrency()));
constexpr auto kKeepalive = 25s;  // the client's rhythm
constexpr int kBaselineTunnels = 64;

uint64_t nowNs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

// Microseconds up to one second; the rest counts in the last bucket.
class Histogram {
 public:
  void add(uint64_t ns) { buckets_[std::min<uint64_t>(ns / 1000, kMax - 1)]++; }
  double percentile(double p) const {
    uint64_t total = 0;
    for (const auto& b : buckets_) total += b;
    if (total == 0) return 0;
    uint64_t want = uint64_t(double(total) * p), seen = 0;
    for (size_t i = 0; i < kMax; ++i)
      if ((seen += buckets_[i]) > want) return double(i);
    return double(kMax);
  }
  void clear() {
    for (auto& b : buckets_) b = 0;
  }

 private:
  static constexpr size_t kMax = 1'000'000;
  std::vector<std::atomic<uint32_t>> buckets_ = std::vector<std::atomic<uint32_t>>(kMax);
};

// ---- processes as the bench sees them -------------------------------------------------------

std::string procFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

double rssKiB(pid_t pid) {
  std::istringstream in(procFile(pid, "status"));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6));
  return 0;
}

double cpuSeconds(pid_t pid) {
  std::string stat = procFile(pid, "stat");
  auto rp = stat.rfind(')');
  if (rp == std::string::npos) return 0;
  std::istringstream rest(stat.substr(rp + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i)
    if (i >= 14) ticks += std::stod(f);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// A process with its children (nginx's workers under its master).
std::vector<pid_t> family(pid_t pid) {
  std::vector<pid_t> out{pid};
  std::istringstream kids(procFile(pid, ("task/" + std::to_string(pid) + "/children").c_str()));
  for (pid_t k; kids >> k;) out.push_back(k);
  return out;
}

double familyRss(pid_t pid) {
  double sum = 0;
  for (pid_t p : family(pid)) sum += rssKiB(p);
  return sum;
}

double familyCpu(pid_t pid) {
  double sum = 0;
  for (pid_t p : family(pid)) sum += cpuSeconds(p);
  return sum;
}

int64_t hardFileLimit() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_max == RLIM_INFINITY ? int64_t(1) << 30 : int64_t(lim.rlim_max);
}

// ---- children stopped on an interrupt -------------------------------------------------------

// What this bench runs (the hub, nginx, perf, the bare answerer). Ctrl-C, a kill or an abort ends
// the bench without a destructor, so the handler stops whatever is listed here; nginx's master
// takes its workers with it on SIGTERM.
std::atomic<pid_t> gRunning[16];

class Tracked : public Child {
 public:
  explicit Tracked(const std::vector<std::string>& argv) : Child(argv) {
    for (auto& slot : gRunning)
      if (pid_t none = 0; slot.compare_exchange_strong(none, pid())) {
        slot_ = &slot;
        break;
      }
  }
  ~Tracked() {
    if (slot_) *slot_ = 0;  // Child's destructor ends it, if it still runs
  }

 private:
  std::atomic<pid_t>* slot_ = nullptr;
};

extern "C" void stopRunning(int sig) {
  for (auto& slot : gRunning)
    if (pid_t p = slot; p > 0) kill(p, SIGTERM);
  signal(sig, SIG_DFL);
  raise(sig);
}

// ---- the neighbours: the hub and nginx ------------------------------------------------------

struct Settings {
  std::string hub, nginx, nginxConf;
  std::vector<int> steps{512, 2048, 8192, 16384};
  // The idle window opens once the hub's idle limit has passed since the tunnels came up, and
  // lasts a limit: it then sees what the hub does once per limit for each tunnel, whatever its
  // phase, and not only the keepalives. The limit is shorter than the hub's default so that a
  // step takes minutes, not a quarter of an hour.
  double window = 60, busySeconds = 5, rate = 200;
  int hubIdle = 60;
  size_t payload = 1200;
  int storm = 8192;
  int front = 2000;
  std::string only;
};

std::unique_ptr<Tracked> startHub(const Settings& s, int port, int wgPort, int maxConns) {
  auto hub = std::make_unique<Tracked>(std::vector<std::string>{
      s.hub, "server", "--port", std::to_string(port), "--wireguard-port", std::to_string(wgPort),
      "--max-conns", std::to_string(maxConns), "--idle", std::to_string(s.hubIdle) + "s"});
  for (int i = 0; i < 500 && !vell::test::dialTcp(port, 1s); ++i) std::this_thread::sleep_for(10ms);
  return hub;
}

// docs/nginx.conf as users get it, with this run's port, certificate and hub, in a main
// configuration sized for `tunnels`: each holds two of nginx's connections (the client's and the
// one to the hub), and any worker may get them all.
class Front {
 public:
  Front(const Settings& s, const vell::test::TempDir& dir, int hubPort, int tunnels)
      : s_(s), dir_(dir.path()), port_(held_.port()) {
    std::string site = vell::test::readFile(s.nginxConf);
    site = vell::test::replaceAll(site, "listen 443 ssl;",
                                  "listen 127.0.0.1:" + std::to_string(port_) + " ssl;");
    // Loopback only: the site's IPv6 line would listen on every address at port 443 (and a
    // second run at once, or a web server on this machine, would keep this one from starting).
    site = vell::test::replaceAll(site, "    listen [::]:443 ssl;\n", "");
    site = vell::test::replaceAll(site, "/etc/ssl/certs/hub.example.net.pem",
                                  dir.write("hub.pem", vell::test::testCerts().leaf.certPem));
    site = vell::test::replaceAll(site, "/etc/ssl/private/hub.example.net.key",
                                  dir.write("hub.key", vell::test::testCerts().leaf.keyPem));
    site = vell::test::replaceAll(site, "127.0.0.1:8086", "127.0.0.1:" + std::to_string(hubPort));
    int64_t files = hardFileLimit();
    int64_t conns = std::min<int64_t>(2 * int64_t(tunnels) + 1024, files - 64);
    std::ostringstream conf;
    conf << "worker_processes auto;\nworker_rlimit_nofile " << files << ";\npid " << dir_
         << "/nginx.pid;\nerror_log " << dir_ << "/error.log warn;\nevents { worker_connections "
         << conns << "; }\nhttp {\n  access_log off;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf << "  " << t << "_temp_path " << dir_ << "/" << t << ";\n";
    conf << site << "\n}\n";
    conf_ = dir.write("nginx.conf", conf.str());
    start();
  }
  ~Front() { stop(); }
  void start() {
    child_ = std::make_unique<Tracked>(std::vector<std::string>{
        s_.nginx, "-p", dir_, "-c", conf_, "-e", dir_ + "/error.log", "-g", "daemon off;"});
    for (int i = 0; i < 500 && !vell::test::dialTcp(port_, 1s); ++i)
      std::this_thread::sleep_for(10ms);
  }
  // nginx's fast stop, as `systemctl restart nginx` gives it: every connection is cut.
  void stop() {
    if (!child_) return;
    child_->signal(SIGTERM);
    if (!child_->wait(10s)) child_->signal(SIGKILL);
    child_.reset();
  }
  pid_t pid() const { return child_->pid(); }
  int port() const { return port_; }

 private:
  const Settings& s_;
  std::string dir_, conf_;
  vell::test::HeldPort held_;  // nginx binds it as well (both set SO_REUSEADDR)
  int port_;
  std::unique_ptr<Tracked> child_;
};

// ---- the load generator ---------------------------------------------------------------------

struct Shared {
  std::atomic<int> up{0};
  std::atomic<uint64_t> setups{0}, failures{0}, received{0}, keepalivesBack{0};
  // From mark on: the first attempt, the last set-up, and the failed attempts.
  std::atomic<uint64_t> mark{~uint64_t(0)}, firstAttempt{~uint64_t(0)}, lastSetup{0};
  std::atomic<uint64_t> failuresSinceMark{0}, setupsSinceMark{0};
  // The busy window, in nowNs() time; 0 for none.
  std::atomic<uint64_t> busyFrom{0}, busyUntil{0};
  // Where each tunnel is, for a storm that does not finish: how many in each stage.
  enum Stage { kDialing, kHandshake, kUpgrade, kUp, kPausing, kStages };
  std::atomic<int> stages[kStages] = {};
  std::string stageCounts() const {
    static constexpr const char* kNames[] = {"dialing", "TLS handshake", "upgrade sent", "up",
                                             "pausing"};
    std::string out;
    for (int i = 0; i < kStages; ++i)
      out += (i ? ", " : "") + std::to_string(stages[i].load()) + " " + kNames[i];
    return out;
  }
  std::vector<std::string> answers;  // the first few refusals, for the report
  std::mutex answersMu;
  Histogram rtt;

  void note(std::atomic<uint64_t>& slot, uint64_t t, bool earliest) {
    uint64_t seen = slot.load();
    while ((earliest ? t < seen : t > seen) && !slot.compare_exchange_weak(seen, t)) {
    }
  }
  // A failed attempt counts after the mark only when it began after it.
  void failed(std::string why, uint64_t began) {
    failures++;
    if (began >= mark) failuresSinceMark++;
    std::lock_guard lock(answersMu);
    if (answers.size() < 5) answers.push_back(std::move(why));
  }
};

// Frames as they come off a tunnel: keepalives counted, datagrams timed by the stamp they carry.
struct FrameCount {
  uint8_t head[2];
  int headHave = 0;
  size_t left = 0, length = 0;
  uint8_t stamp[8];
  size_t stampHave = 0;

  void feed(const uint8_t* d, size_t n, Shared& sh) {
    while (n) {
      if (headHave < 2) {
        head[headHave++] = *d++;
        --n;
        if (headHave < 2) continue;
        left = length = size_t(head[0]) << 8 | head[1];
        stampHave = 0;
        if (length == 0) {
          sh.keepalivesBack++;
          headHave = 0;
        }
        continue;
      }
      size_t take = std::min(n, left);
      for (size_t i = 0; i < take && stampHave < sizeof stamp; ++i) stamp[stampHave++] = d[i];
      d += take;
      n -= take;
      left -= take;
      if (left) continue;
      headHave = 0;
      if (stampHave == sizeof stamp) {
        uint64_t sent;
        std::memcpy(&sent, stamp, sizeof sent);
        sh.rtt.add(nowNs() - sent);
        sh.received++;
      }
    }
  }
};

struct Target {
  int port = 0;
  bool tls = false;
};

// A download tunnel names itself to WireGuard's side with one datagram (kHelloTag and its index),
// then only reads, and keeps alive as the client does.
enum class Job { kTunnel, kPlainRequest, kDownload };
constexpr std::string_view kHelloTag = "download";
constexpr size_t kHelloSize = 12;

class Generator {
 public:
  Generator(const Settings& s, Target target, int count, int busy, Job job = Job::kTunnel)
      : s_(s), target_(target), count_(count), busy_(busy), job_(job) {
    // A TLS context per thread: one shared by all would have them queue on its locks.
    for (int i = 0; i < kGeneratorThreads; ++i) {
      contexts_.push_back(std::make_unique<net::io_context>(1));
      // The client's own context (its key-exchange groups above all: the system's default list
      // may put a slower group first) without the certificate check: a load generator, whose own
      // work must stay small beside what it measures.
      auto& tls = *tls_.emplace_back(std::make_unique<ssl::context>(vell::newTlsClientContext()));
      tls.set_verify_mode(ssl::verify_none);
    }
  }
  ~Generator() {
    for (auto& c : contexts_) c->stop();
    for (auto& t : threads_) t.join();
  }
  void start() {
    for (int i = 0; i < count_; ++i) {
      auto& ioc = *contexts_[size_t(i) % contexts_.size()];
      auto run = job_ == Job::kPlainRequest ? plainRequest(i) : tunnel(i);
      net::co_spawn(ioc, std::move(run), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
    }
    for (auto& c : contexts_) threads_.emplace_back([&c] { c->run(); });
  }
  Shared& shared() { return sh_; }
  int count() const { return count_; }

 private:
  // Each tunnel comes from a loopback address of its own, as peers do from their own addresses
  // (nginx's site lets one address hold 16 tunnels).
  static net::ip::address_v4 source(int i) {
    return net::ip::address_v4(0x7f010000u + uint32_t(i / 250) * 256 + uint32_t(i % 250) + 1);
  }

  net::awaitable<std::optional<tcp::socket>> dial(int i) {
    tcp::socket sock(co_await net::this_coro::executor);
    // Close-on-exec from the start (Asio does not set it): a hub or nginx restarted meanwhile
    // would otherwise inherit thousands of the generator's sockets and hold fewer tunnels.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    error_code ec;
    if (fd < 0) co_return std::nullopt;
    sock.assign(tcp::v4(), fd, ec);
    if (!ec) sock.bind({source(i), 0}, ec);
    if (ec) co_return std::nullopt;
    auto [cec] =
        co_await sock.async_connect({net::ip::address_v4::loopback(), uint16_t(target_.port)}, use);
    if (cec) co_return std::nullopt;
    sock.set_option(tcp::no_delay(true), ec);
    co_return std::move(sock);
  }

  template <class Stream>
  net::awaitable<std::string> request(Stream& s, std::string_view text) {
    auto [wec, wn] = co_await net::async_write(s, net::buffer(text), use);
    if (wec) co_return "";
    std::string head;
    auto [rec, rn] = co_await net::async_read_until(s, net::dynamic_buffer(head), "\r\n\r\n", use);
    co_return rec ? "" : head.substr(0, head.find("\r\n"));
  }

  // Relays until the stream ends: keepalives at the client's rhythm, and for a busy tunnel
  // stamped datagrams at the set rate while the busy window is open.
  template <class Stream>
  net::awaitable<void> session(Stream& s, int i) {
    using namespace net::experimental::awaitable_operators;
    co_await (reader(s, i < busy_ || job_ == Job::kDownload) || writer(s, i));
  }

  template <class Stream>
  net::awaitable<void> reader(Stream& s, bool busy) {
    std::vector<uint8_t> buf(busy ? 65536 : 256);
    FrameCount frames;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(net::buffer(buf), use);
      if (ec) break;
      frames.feed(buf.data(), n, sh_);
    }
  }

  template <class Stream>
  net::awaitable<void> writer(Stream& s, int i) {
    net::steady_timer timer(co_await net::this_coro::executor);
    // Keepalives spread evenly over the interval, as peers that came up at different times.
    auto nextKeepalive = Clock::now() + kKeepalive * i / std::max(count_, 1);
    static constexpr uint8_t kZero[2] = {};
    std::vector<uint8_t> batch;
    uint64_t window = 0, sent = 0;
    if (job_ == Job::kDownload) {
      uint8_t hello[2 + kHelloSize] = {0, uint8_t(kHelloSize)};
      std::memcpy(hello + 2, kHelloTag.data(), kHelloTag.size());
      const uint32_t index = uint32_t(i);
      std::memcpy(hello + 2 + kHelloTag.size(), &index, sizeof index);
      auto [ec, n] = co_await net::async_write(s, net::buffer(hello), use);
      if (ec) co_return;
    }
    for (;;) {
      uint64_t now = nowNs(), from = sh_.busyFrom, until = sh_.busyUntil;
      bool busy = i < busy_ && from && now >= from && now < until;
      if (busy) {
        if (window != from) window = from, sent = 0;
        uint64_t due = uint64_t(double(now - from) * s_.rate / 1e9) + 1;
        batch.clear();
        for (; sent < due && batch.size() < 32 * (s_.payload + 2); ++sent) {
          size_t at = batch.size();
          batch.resize(at + 2 + s_.payload);
          batch[at] = uint8_t(s_.payload >> 8);
          batch[at + 1] = uint8_t(s_.payload & 0xff);
          std::memcpy(&batch[at + 2], &now, sizeof now);
        }
        if (!batch.empty()) {
          auto [ec, n] = co_await net::async_write(s, net::buffer(batch), use);
          if (ec) co_return;
        }
      }
      if (Clock::now() >= nextKeepalive) {
        auto [ec, n] = co_await net::async_write(s, net::buffer(kZero), use);
        if (ec) co_return;
        nextKeepalive += kKeepalive;
        continue;
      }
      auto wake = nextKeepalive;
      if (busy) {
        wake = std::min(wake, Clock::time_point(std::chrono::nanoseconds(
                                  from + uint64_t(double(sent) * 1e9 / s_.rate))));
      } else if (i < busy_) {
        wake = std::min(wake, Clock::now() + 20ms);  // a busy tunnel watches for its window
      }
      timer.expires_at(wake);
      auto [ec] = co_await timer.async_wait(use);
      if (ec) co_return;
    }
  }

  // Sets up a tunnel on a connected stream and relays on it; false when it was refused.
  template <class Stream, class Up>
  net::awaitable<bool> upgradeAndServe(Stream& s, int i, uint64_t began, Up up) {
    std::string status =
        co_await request(s,
                         "GET /vell-tunnel HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                         "Upgrade: vell-wg/1\r\nUser-Agent: scale_load\r\n\r\n");
    if (!status.starts_with("HTTP/1.1 101 ")) {
      sh_.failed(status.empty() ? "no answer to the upgrade" : status, began);
      co_return false;
    }
    up();
    sh_.up++;
    sh_.setups++;
    uint64_t t = nowNs();
    if (t >= sh_.mark) sh_.setupsSinceMark++;
    sh_.note(sh_.lastSetup, t, false);
    co_await session(s, i);
    sh_.up--;
    co_return true;
  }

  // The client's supervisor: 1 s after a connection ends, then a pause that doubles from 1 s to
  // 30 s after each failed try.
  net::awaitable<void> tunnel(int i) {
    net::steady_timer timer(co_await net::this_coro::executor);
    auto pause = Clock::duration(1s);
    auto stage = Shared::kDialing;
    auto enter = [&](Shared::Stage next) {
      sh_.stages[stage]--;
      sh_.stages[stage = next]++;
    };
    sh_.stages[stage]++;
    for (;;) {
      enter(Shared::kDialing);
      uint64_t t = nowNs();
      if (t >= sh_.mark) sh_.note(sh_.firstAttempt, t, true);
      bool served = false;
      if (auto sock = co_await dial(i); !sock) {
        sh_.failed("connection refused", t);
      } else if (!target_.tls) {
        enter(Shared::kUpgrade);
        served = co_await upgradeAndServe(*sock, i, t, [&] { enter(Shared::kUp); });
      } else {
        enter(Shared::kHandshake);
        ssl::stream<tcp::socket> s(std::move(*sock), *tls_[size_t(i) % tls_.size()]);
        auto [ec] = co_await s.async_handshake(ssl::stream_base::client, use);
        enter(Shared::kUpgrade);
        if (ec)
          sh_.failed("TLS handshake: " + ec.message(), t);
        else
          served = co_await upgradeAndServe(s, i, t, [&] { enter(Shared::kUp); });
      }
      enter(Shared::kPausing);
      timer.expires_after(served ? 1s : pause);
      pause = served ? Clock::duration(1s) : std::min<Clock::duration>(pause * 2, 30s);
      if (auto [ec] = co_await timer.async_wait(use); ec) co_return;
    }
  }

  // nginx's own work for one client: a TLS connection and a request that it answers itself.
  net::awaitable<void> plainRequest(int i) {
    auto sock = co_await dial(i);
    if (!sock) {
      sh_.failed("connection refused", 0);
      co_return;
    }
    ssl::stream<tcp::socket> s(std::move(*sock), *tls_[size_t(i) % tls_.size()]);
    auto [ec] = co_await s.async_handshake(ssl::stream_base::client, use);
    // No co_await inside a conditional expression: g++ 12 destroys its temporaries twice.
    std::string status;
    if (!ec) status = co_await request(s, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (!status.starts_with("HTTP/1.1 404 ")) {
      sh_.failed(status.empty() ? "no answer" : status, 0);
      co_return;
    }
    sh_.setups++;
    sh_.note(sh_.lastSetup, nowNs(), false);
  }

  using error_code = boost::system::error_code;
  const Settings& s_;
  Target target_;
  int count_, busy_;
  Job job_;
  std::vector<std::unique_ptr<ssl::context>> tls_;
  Shared sh_;
  std::vector<std::unique_ptr<net::io_context>> contexts_;
  std::vector<std::thread> threads_;
};

// Waits until cond holds or the limit passes; gives the seconds waited.
template <class Cond>
std::optional<double> waitUntil(Cond cond, std::chrono::seconds limit) {
  auto start = Clock::now();
  while (!cond()) {
    if (Clock::now() - start > limit) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- /healthz as a front's health check asks it ---------------------------------------------

// One blocking TLS connection to nginx, kept alive from request to request.
class TlsProbe {
 public:
  explicit TlsProbe(int port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    fd_ = vell::test::dialTcp(port);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_.get());
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~TlsProbe() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool healthz() {
    static constexpr std::string_view kGet = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (!ok_ || SSL_write(ssl_, kGet.data(), int(kGet.size())) <= 0) return false;
    std::string got;
    char buf[1024];
    while (!got.ends_with("\r\n\r\nok\n")) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, size_t(n));
    }
    return got.starts_with("HTTP/1.1 200 ");
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  vell::test::Fd fd_;
  bool ok_ = false;
};

struct Latency {
  double p50 = 0, p99 = 0;
  int failed = 0;
};

// Requests 10 ms apart: the hub alone gets a new connection for each, as nginx opens one per
// request; the whole path asks over one kept TLS connection.
Latency healthzLatency(const Target& t, int requests = 300) {
  std::vector<double> us;
  Latency l;
  std::unique_ptr<TlsProbe> probe;
  if (t.tls) probe = std::make_unique<TlsProbe>(t.port);
  for (int i = 0; i < requests; ++i) {
    auto start = Clock::now();
    bool ok = t.tls ? probe->healthz() : vell::test::healthzAnswers(t.port);
    if (ok)
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    else
      l.failed++;
    std::this_thread::sleep_for(10ms);
  }
  if (us.empty()) return l;
  std::sort(us.begin(), us.end());
  l.p50 = us[us.size() / 2] / 1000;
  l.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)] / 1000;
  return l;
}

// ---- one step -------------------------------------------------------------------------------

struct Step {
  int tunnels = 0, busy = 0;
  bool ok = false;
  double upSeconds = 0;
  double hubRssPerTunnel = 0, hubCpuPct = 0;  // KiB; % of one core
  double frontRssPerTunnel = 0, frontCpuPct = 0;
  Latency healthz;
  double busyRate = 0, rttP50 = 0, rttP99 = 0;  // datagrams/s per busy tunnel; ms
  uint64_t keepalivesBack = 0, failures = 0;
  double idleSeconds = 0;
};

// What WireGuard's side does with a datagram from a tunnel in place of echoing it.
using Heard = std::function<void(std::string_view, const sockaddr_storage&)>;

// The neighbours of one path, fresh for each step: a hub (and nginx in front of it) with a UDP
// echo standing in for WireGuard, or what `heard` does instead.
struct Path {
  Path(const Settings& s, bool full, int tunnels, Heard onHeard = {})
      : hubPort(hubHeld.port()),
        hub(startHub(s, hubPort, wg.port(), 2 * tunnels + 64)),
        heard(std::move(onHeard)) {
    echo = std::thread([this] { this->echoLoop(); });
    if (full) front = std::make_unique<Front>(s, dir, hubPort, tunnels);
  }
  ~Path() {
    front.reset();
    hub->signal(SIGTERM);
    if (!hub->wait(30s)) hub->signal(SIGKILL);
    stopping = true;
    echo.join();
  }
  Target target() const { return front ? Target{front->port(), true} : Target{hubPort, false}; }
  void echoLoop() {
    timeval tv{0, 100000};
    setsockopt(wg.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int big = 8 << 20;
    setsockopt(wg.fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    char buf[2048];
    sockaddr_storage from{};
    while (!stopping) {
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(wg.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      if (heard)
        heard(std::string_view(buf, size_t(n)), from);
      else
        sendto(wg.fd(), buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  vell::test::TempDir dir;
  vell::test::UdpPeer wg;
  vell::test::HeldPort hubHeld;  // the hub binds it as well (both set SO_REUSEADDR)
  int hubPort;
  std::unique_ptr<Tracked> hub;
  std::unique_ptr<Front> front;
  Heard heard;
  std::atomic<bool> stopping{false};
  std::thread echo;
};

Step runStep(const Settings& s, bool full, int tunnels, int busy, double window,
             Latency* emptyHealthz = nullptr) {
  Step r;
  r.tunnels = tunnels;
  r.busy = busy;
  Path path(s, full, tunnels);
  if (emptyHealthz) *emptyHealthz = healthzLatency(path.target());
  pid_t hub = path.hub->pid();
  double hubRss0 = rssKiB(hub), frontRss0 = path.front ? familyRss(path.front->pid()) : 0;
  Generator gen(s, path.target(), tunnels, busy);
  auto& sh = gen.shared();
  gen.start();
  auto up = waitUntil([&] { return sh.up == tunnels; }, 180s);
  if (!up) {
    std::fprintf(stderr, "%d tunnels: only %d came up; refusals such as: %s\n", tunnels,
                 sh.up.load(), sh.answers.empty() ? "-" : sh.answers.front().c_str());
    return r;
  }
  r.upSeconds = *up;
  const auto allUp = Clock::now();
  // The set-up's own work passes first; then only keepalives flow.
  std::this_thread::sleep_for(2s);
  r.hubRssPerTunnel = (rssKiB(hub) - hubRss0) / tunnels;
  if (path.front) r.frontRssPerTunnel = (familyRss(path.front->pid()) - frontRss0) / tunnels;
  if (window > 0) {
    // Every tunnel's first read began at its set-up: once a limit has passed since the last,
    // the hub is in the state it keeps for as long as the tunnels stay idle.
    std::this_thread::sleep_until(allUp + std::chrono::seconds(s.hubIdle) + 2s);
    double hubCpu = cpuSeconds(hub), frontCpu = path.front ? familyCpu(path.front->pid()) : 0;
    uint64_t back = sh.keepalivesBack;
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    r.idleSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.hubCpuPct = 100 * (cpuSeconds(hub) - hubCpu) / r.idleSeconds;
    if (path.front) r.frontCpuPct = 100 * (familyCpu(path.front->pid()) - frontCpu) / r.idleSeconds;
    r.keepalivesBack = sh.keepalivesBack - back;
    r.healthz = healthzLatency(path.target());
  }
  if (busy > 0) {
    sh.rtt.clear();
    uint64_t got = sh.received, from = nowNs() + 100'000'000;
    uint64_t until = from + uint64_t(s.busySeconds * 1e9);
    sh.busyFrom = from;
    sh.busyUntil = until;
    std::this_thread::sleep_for(std::chrono::nanoseconds(until - nowNs()) + 300ms);
    r.busyRate = double(sh.received - got) / s.busySeconds / busy;
    r.rttP50 = sh.rtt.percentile(0.5) / 1000;
    r.rttP99 = sh.rtt.percentile(0.99) / 1000;
  }
  r.failures = sh.failures;
  r.ok = sh.up == tunnels;
  return r;
}

double ratio(double a, double b) {
  return b > 0 ? a / b : 0;
}

// ---- the floor: what answering idle tunnels costs at the least on this machine -------------

// A bare answerer run as a process of its own (this program with --floor-answerer PORT): one
// thread, level-triggered epoll, the upgrade answered with a 101 and every byte after it echoed,
// which answers each keepalive frame with one as the hub does. Nothing else: no deadlines, no
// counters, no framing. What it spends per keepalive is the kernel's share (a wake, a read, a
// write) that any answerer pays.
int floorAnswerer(int port) {
  signal(SIGPIPE, SIG_IGN);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4096) != 0)
    return 1;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{EPOLLIN, {.fd = listener}};
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  static constexpr std::string_view kSwitch =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: vell-wg/1\r\n\r\n";
  std::vector<std::string> heads;  // by descriptor: the request head until it is whole
  std::vector<bool> upgraded;
  epoll_event events[256];
  char buf[4096];
  for (;;) {
    int n = epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listener) {
        for (int c; (c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          if (size_t(c) >= heads.size())
            heads.resize(size_t(c) + 1), upgraded.resize(size_t(c) + 1);
          heads[size_t(c)].clear();
          upgraded[size_t(c)] = false;
          epoll_event cev{EPOLLIN, {.fd = c}};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      ssize_t got = read(fd, buf, sizeof buf);
      if (got <= 0) {
        close(fd);
        continue;
      }
      std::string_view bytes(buf, size_t(got));
      if (!upgraded[size_t(fd)]) {
        std::string& head = heads[size_t(fd)];
        head.append(bytes);
        size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        upgraded[size_t(fd)] = true;
        std::string out(kSwitch);
        out += head.substr(end + 4);
        head.clear();
        (void)!write(fd, out.data(), out.size());
        continue;
      }
      (void)!write(fd, bytes.data(), bytes.size());
    }
  }
}

// CPU per keepalive of the bare answerer under the same idle tunnels as a step.
double floorPerKeepalive(const Settings& s, int tunnels, double window) {
  vell::test::HeldPort held;  // the answerer binds it as well (both set SO_REUSEADDR)
  Tracked answerer({"/proc/self/exe", "--floor-answerer", std::to_string(held.port())});
  for (int i = 0; i < 500 && !vell::test::dialTcp(held.port(), 1s); ++i)
    std::this_thread::sleep_for(10ms);
  Generator gen(s, Target{held.port(), false}, tunnels, 0);
  auto& sh = gen.shared();
  gen.start();
  if (!waitUntil([&] { return sh.up == tunnels; }, 180s)) return 0;
  std::this_thread::sleep_for(2s);
  double cpu = cpuSeconds(answerer.pid());
  uint64_t back = sh.keepalivesBack;
  std::this_thread::sleep_for(std::chrono::duration<double>(window));
  uint64_t answered = sh.keepalivesBack - back;
  return answered ? (cpuSeconds(answerer.pid()) - cpu) * 1e6 / double(answered) : 0;
}

// Two descriptors per tunnel in the hub and in nginx, with the hub's reserve beside them.
bool fitsHere(int tunnels) {
  int64_t files = hardFileLimit();
  int64_t needs = 2 * int64_t(tunnels) + std::max<int64_t>(256, files / 64) + 64;
  if (needs <= files) return true;
  std::printf("%8d  skipped: the hub needs about %lld descriptors, the hard limit is %lld\n",
              tunnels, (long long)needs, (long long)files);
  return false;
}

void runPath(const Settings& s, bool full) {
  const char* name = full ? "whole path (TLS through nginx)" : "hub alone";
  std::printf("\n== %s ==\n", name);
  Latency empty;
  Step base = runStep(s, full, kBaselineTunnels, kBaselineTunnels, 0, &empty);
  std::printf(
      "baseline: /healthz with no tunnel p50 %.3f ms p99 %.3f ms; %d tunnels all busy at %.0f "
      "datagrams/s of %zu bytes: %.1f/s per tunnel, round trip p50 %.3f ms p99 %.3f ms\n",
      empty.p50, empty.p99, kBaselineTunnels, s.rate, s.payload, base.busyRate, base.rttP50,
      base.rttP99);
  std::printf("%8s %6s %7s %9s %8s %9s %8s %17s %17s %10s %15s\n", "tunnels", "busy", "up s",
              "hub KiB/t", "hub cpu%", full ? "ngx KiB/t" : "-", full ? "ngx cpu%" : "-",
              "healthz p50/p99", "(x no tunnel)", "busy x64", "busy rtt p50/99");
  for (int n : s.steps) {
    if (!fitsHere(n)) continue;
    Step r = runStep(s, full, n, std::max(1, n / 100), s.window);
    if (!r.ok) {
      std::printf("%8d  failed: not every tunnel stayed up (%llu failed attempts)\n", n,
                  (unsigned long long)r.failures);
      continue;
    }
    char hz[40], hzx[40], rtt[40];
    std::snprintf(hz, sizeof hz, "%.3f/%.3f ms", r.healthz.p50, r.healthz.p99);
    std::snprintf(hzx, sizeof hzx, "%.2fx/%.2fx", ratio(r.healthz.p50, empty.p50),
                  ratio(r.healthz.p99, empty.p99));
    std::snprintf(rtt, sizeof rtt, "%.3f/%.3f ms", r.rttP50, r.rttP99);
    std::printf("%8d %6d %7.2f %9.2f %8.3f %9.2f %8.3f %17s %17s %9.3fx %15s\n", n, r.busy,
                r.upSeconds, r.hubRssPerTunnel, r.hubCpuPct, r.frontRssPerTunnel, r.frontCpuPct, hz,
                hzx, ratio(r.busyRate, base.busyRate), rtt);
    double perKeepalive = r.keepalivesBack ? 1e6 / 100 * r.idleSeconds / r.keepalivesBack : 0;
    std::printf(
        "         (keepalives answered in %.1f s: %llu of %.0f expected; CPU per keepalive: hub "
        "%.0f us, nginx %.0f us; failed attempts %llu; healthz failures %d)\n",
        r.idleSeconds, (unsigned long long)r.keepalivesBack,
        r.idleSeconds * n / std::chrono::duration<double>(kKeepalive).count(),
        r.hubCpuPct * perKeepalive, r.frontCpuPct * perKeepalive, (unsigned long long)r.failures,
        r.healthz.failed);
    if (!full) {
      // The same idle tunnels against a bare answerer: the least this machine charges for them.
      double least = floorPerKeepalive(s, n, s.window), hub = r.hubCpuPct * perKeepalive;
      std::printf(
          "         (a bare epoll answerer under the same tunnels: %.0f us per keepalive, %.3f%% "
          "of a core; the hub's = %.2fx that)\n",
          least, least * n / std::chrono::duration<double>(kKeepalive).count() / 1e4,
          ratio(hub, least));
    }
  }
}

// ---- the reconnect storm --------------------------------------------------------------------

struct Storm {
  bool ok = false;
  double backSeconds = 0, rate = 0, spanSeconds = 0;
  uint64_t failures = 0, failuresWhileDown = 0;
  double hubRssBefore = 0, hubRssAfter = 0, downSeconds = 0;
  double hubCpu = 0, frontCpu = 0, ownCpu = 0;  // CPU seconds from listening to all back
};

// Cuts every tunnel by restarting one neighbour, then times their return from the moment the
// neighbour listens again.
template <class Restart>
Storm storm(Generator& gen, int n, pid_t hubPid, const std::function<pid_t()>& frontPid,
            Restart restart) {
  Storm r;
  auto& sh = gen.shared();
  r.hubRssBefore = rssKiB(hubPid);
  uint64_t failuresBefore = sh.failures, cut = nowNs();
  pid_t listening = restart();
  uint64_t mark = nowNs();
  r.downSeconds = double(mark - cut) / 1e9;
  double hubCpu = cpuSeconds(listening), frontCpu = familyCpu(frontPid()),
         ownCpu = cpuSeconds(getpid());
  r.failuresWhileDown = sh.failures - failuresBefore;
  sh.firstAttempt = ~uint64_t(0);
  sh.failuresSinceMark = 0;
  sh.setupsSinceMark = 0;
  sh.mark = mark;
  auto back = waitUntil([&] { return sh.up == n && sh.setupsSinceMark >= uint64_t(n); }, 60s);
  if (!back) {
    std::printf("  not all back within 60 s: %d of %d (%s)\n", sh.up.load(), n,
                sh.stageCounts().c_str());
    return r;
  }
  r.ok = true;
  r.backSeconds = double(sh.lastSetup - mark) / 1e9;
  r.spanSeconds = double(sh.lastSetup - sh.firstAttempt) / 1e9;
  r.rate = n / r.spanSeconds;
  r.failures = sh.failuresSinceMark;
  r.hubCpu = cpuSeconds(listening) - hubCpu;
  r.frontCpu = familyCpu(frontPid()) - frontCpu;
  r.ownCpu = cpuSeconds(getpid()) - ownCpu;
  std::this_thread::sleep_for(2s);
  r.hubRssAfter = rssKiB(listening);
  return r;
}

// nginx's own rate for n plain TLS requests started at once (a handshake and a 404 it answers
// itself), each from its own address, as the storm's tunnels come.
double plainTlsRate(const Settings& s, int port, int n) {
  Generator gen(s, {port, true}, n, 0, Job::kPlainRequest);
  auto& sh = gen.shared();
  uint64_t start = nowNs();
  gen.start();
  auto done = waitUntil([&] { return sh.setups + sh.failures >= uint64_t(n); }, 60s);
  if (!done || sh.failures) {
    std::printf("  plain TLS requests: %llu of %d answered\n", (unsigned long long)sh.setups.load(),
                n);
    return 0;
  }
  return n / (double(sh.lastSetup - start) / 1e9);
}

void runStorm(const Settings& s) {
  int n = s.storm;
  std::printf("\n== reconnect storm: %d tunnels through nginx (TLS) ==\n", n);
  if (!fitsHere(n)) return;
  Path path(s, true, n);
  int port = path.front->port();
  // The first round only warms nginx up (its workers' memory, its caches); the second counts.
  plainTlsRate(s, port, n);
  double frontCpu = familyCpu(path.front->pid()), ownCpu = cpuSeconds(getpid());
  double baseline = plainTlsRate(s, port, n);
  double frontUs = (familyCpu(path.front->pid()) - frontCpu) * 1e6 / n,
         ownUs = (cpuSeconds(getpid()) - ownCpu) * 1e6 / n;
  std::printf(
      "baseline: nginx answers %d plain TLS requests (new connection each) at %.0f/s; CPU per "
      "request: nginx %.0f us, this generator %.0f us\n",
      n, baseline, frontUs, ownUs);

  Generator gen(s, path.target(), n, 0);
  gen.start();
  auto& sh = gen.shared();
  if (!waitUntil([&] { return sh.up == n; }, 180s)) {
    std::printf("  only %d of %d tunnels came up\n", sh.up.load(), n);
    return;
  }
  std::this_thread::sleep_for(2s);
  auto report = [&](const char* what, const Storm& r) {
    if (!r.ok) {
      // What the neighbours said, less the lines every tunnel gives.
      std::istringstream hubLog(path.hub->output());
      int shown = 0;
      for (std::string line; std::getline(hubLog, line) && shown < 8;)
        if (line.find("tunnel opened") == std::string::npos &&
            line.find("tunnel closed") == std::string::npos && ++shown)
          std::printf("  hub: %s\n", line.c_str());
      std::istringstream errors(vell::test::readFile(path.dir.path() + "/error.log"));
      shown = 0;
      for (std::string line; std::getline(errors, line) && shown < 8; ++shown)
        std::printf("  nginx: %s\n", line.c_str());
      return;
    }
    std::printf(
        "%-16s all %d back %.3f s after it listened again; set-up %.3f s from the first try: "
        "%.0f tunnels/s = %.2fx nginx's plain TLS rate; failed attempts after it listened: %llu",
        what, n, r.backSeconds, r.spanSeconds, r.rate, ratio(r.rate, baseline),
        (unsigned long long)r.failures);
    if (r.failures) std::printf(" (such as: %s)", sh.answers.back().c_str());
    std::printf(
        "\n%-16s down for %.3f s (stop to listening again), %llu attempts failed meanwhile; CPU "
        "per set-up until all back: hub %.0f us, nginx %.0f us, this generator %.0f us\n",
        "", r.downSeconds, (unsigned long long)r.failuresWhileDown, r.hubCpu * 1e6 / n,
        r.frontCpu * 1e6 / n, r.ownCpu * 1e6 / n);
  };
  auto nginxPid = [&] { return path.front->pid(); };
  // The hub as `systemctl restart` does it: SIGTERM, and once it has ended a new one.
  auto hubRestart = [&] {
    path.hub->signal(SIGTERM);
    if (!path.hub->wait(30s)) path.hub->signal(SIGKILL);
    path.hub = startHub(s, path.hubPort, path.wg.port(), 2 * n + 64);
    return path.hub->pid();
  };
  Storm hubStorm = storm(gen, n, path.hub->pid(), nginxPid, hubRestart);
  report("hub restart:", hubStorm);
  std::this_thread::sleep_for(2s);
  auto frontRestart = [&] {
    path.front->stop();
    path.front->start();
    return path.hub->pid();
  };
  Storm frontStorm = storm(gen, n, path.hub->pid(), nginxPid, frontRestart);
  report("nginx restart:", frontStorm);
  if (frontStorm.ok)
    std::printf("hub RSS across the nginx restart (same hub): %.0f KiB before, %.0f KiB after\n",
                frontStorm.hubRssBefore, frontStorm.hubRssAfter);
}

// ---- the front's connection to the client: lookups past the threshold ----------------------

// Every tunnel downloads at the pace of 300 KB in 15 s, long enough to be measured twice at that
// pace: over its first 200 KB, below the hub's threshold for finding the front's connection to
// the client (256 KB toward the client), and again once all have passed it.
constexpr double kDownloadBytesPerSecond = 300.0 * 1024 / 15;
struct Span {
  double from, until;  // seconds since the downloads began
};
constexpr Span kBelow{1, 10}, kPast{14, 23};

// WireGuard's side of the downloads: learns each tunnel's address from its hello, then sends
// every tunnel the same pace, one datagram to each in turn so that none comes in bursts.
class Downloads {
 public:
  explicit Downloads(int tunnels) : to_(size_t(tunnels)), known_(size_t(tunnels)) {}
  ~Downloads() { stop(); }
  // On the WireGuard socket's reader thread.
  void heard(std::string_view d, const sockaddr_storage& from) {
    uint32_t i = 0;
    if (d.size() != kHelloSize || !d.starts_with(kHelloTag) || from.ss_family != AF_INET) return;
    std::memcpy(&i, d.data() + kHelloTag.size(), sizeof i);
    if (i >= to_.size() || known_[i]) return;
    std::memcpy(&to_[i], &from, sizeof to_[i]);
    known_[i] = true;
    known++;
  }
  // Once every tunnel is known: datagrams of `payload` bytes from socket fd, perTunnel a second
  // to each, from `from` until `until` (nowNs() time).
  void start(int fd, size_t payload, double perTunnel, uint64_t from, uint64_t until) {
    sender_ = std::thread([=, this] { send(fd, payload, perTunnel, from, until); });
  }
  // Before the socket it sends on closes.
  void stop() {
    stop_ = true;
    if (sender_.joinable()) sender_.join();
  }
  std::atomic<int> known{0};
  std::atomic<uint64_t> sent{0};

 private:
  void send(int fd, size_t payload, double perTunnel, uint64_t from, uint64_t until) {
    constexpr size_t kBatch = 64;
    std::vector<std::vector<char>> bufs(kBatch, std::vector<char>(payload));
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    const double perSecond = perTunnel * double(to_.size());
    uint64_t next = 0;  // the next datagram goes to tunnel next % tunnels
    for (uint64_t now; !stop_ && (now = nowNs()) < until; std::this_thread::sleep_for(1ms)) {
      if (now < from) continue;
      const uint64_t due = uint64_t(double(now - from) * perSecond / 1e9);
      while (next < due) {
        const size_t k = size_t(std::min<uint64_t>(kBatch, due - next));
        const uint64_t stamp = nowNs();
        for (size_t j = 0; j < k; ++j) {
          std::memcpy(bufs[j].data(), &stamp, sizeof stamp);
          iov[j] = {bufs[j].data(), payload};
          msgs[j] = {};
          msgs[j].msg_hdr.msg_name = &to_[(next + j) % to_.size()];
          msgs[j].msg_hdr.msg_namelen = sizeof(sockaddr_in);
          msgs[j].msg_hdr.msg_iov = &iov[j];
          msgs[j].msg_hdr.msg_iovlen = 1;
        }
        const int got = sendmmsg(fd, msgs, unsigned(k), 0);
        next += got > 0 ? uint64_t(got) : k;
        if (got > 0) sent += uint64_t(got);
      }
    }
  }

  std::vector<sockaddr_in> to_;
  std::vector<std::atomic<bool>> known_;
  std::atomic<bool> stop_{false};
  std::thread sender_;
};

// The netlink sockets a process creates while this lives, counted by perf on the socket()
// tracepoint (the old hub made one per question: they never show among its descriptors). Nothing
// where perf or its tracepoints are missing.
class NetlinkSockets {
 public:
  NetlinkSockets(pid_t pid, const std::string& dir) : file_(dir + "/perf-" + std::to_string(pid)) {
    if (access(kPerf, X_OK) != 0) return;
    child_ = std::make_unique<Tracked>(std::vector<std::string>{
        kPerf, "stat", "-x,", "-o", file_, "-e", "syscalls:sys_enter_socket", "--filter",
        "family == " + std::to_string(AF_NETLINK), "-p", std::to_string(pid)});
  }
  std::optional<uint64_t> stop() {
    if (!child_) return std::nullopt;
    child_->signal(SIGINT);
    if (!child_->wait(5s)) return std::nullopt;
    std::istringstream in(vell::test::readFile(file_));
    for (std::string line; std::getline(in, line);)
      if (line.find("sys_enter_socket") != std::string::npos && std::isdigit(line[0]))
        return std::stoull(line);
    return std::nullopt;
  }

 private:
  static constexpr const char* kPerf = "/usr/bin/perf";
  std::string file_;
  std::unique_ptr<Tracked> child_;
};

// The netlink sockets a process holds now: its socket descriptors whose inodes the netlink table
// lists.
int netlinkHeld(pid_t pid) {
  std::istringstream table(procFile(pid, "net/netlink"));
  std::vector<std::string> inodes;
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    // sk Eth Pid Groups Rmem Wmem Dump Locks Drops Inode
    std::istringstream cols(line);
    std::string c;
    for (int i = 0; i < 10; ++i) cols >> c;
    inodes.push_back("socket:[" + c + "]");
  }
  int held = 0;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(
           fds, std::filesystem::directory_options::skip_permission_denied)) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) held++;
  }
  return held;
}

struct Phase {
  double seconds = 0, hubCpu = 0, frontCpu = 0;  // CPU seconds
  uint64_t sent = 0, delivered = 0;
  std::optional<uint64_t> netlinkMade;
  int netlinkHeld = 0;
  Latency healthz;
  double oneWayP50 = 0, oneWayP99 = 0;  // ms, WireGuard's side to the generator
  double hubUs() const { return delivered ? hubCpu * 1e6 / double(delivered) : 0; }
  double frontUs() const { return delivered ? frontCpu * 1e6 / double(delivered) : 0; }
};

// One span of the downloads, with /healthz asked through nginx meanwhile.
Phase measure(Path& path, Generator& gen, Downloads& dl, uint64_t began, Span span) {
  auto at = [&](double seconds) {
    return Clock::time_point(std::chrono::nanoseconds(began + uint64_t(seconds * 1e9)));
  };
  auto& sh = gen.shared();
  const pid_t hub = path.hub->pid(), front = path.front->pid();
  Phase r;
  std::this_thread::sleep_until(at(span.from));
  NetlinkSockets made(hub, path.dir.path());
  const auto start = Clock::now();
  const double hubCpu = cpuSeconds(hub), frontCpu = familyCpu(front);
  const uint64_t sent = dl.sent, delivered = sh.received;
  sh.rtt.clear();
  // 10 ms apart with room for slow answers, so that the questions end within the span.
  const int requests = int((span.until - span.from - 1) * 100 / 2);
  std::thread ask([&] { r.healthz = healthzLatency(path.target(), requests); });
  std::this_thread::sleep_until(at(span.until));
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.hubCpu = cpuSeconds(hub) - hubCpu;
  r.frontCpu = familyCpu(front) - frontCpu;
  r.sent = dl.sent - sent;
  r.delivered = sh.received - delivered;
  r.oneWayP50 = sh.rtt.percentile(0.5) / 1000;
  r.oneWayP99 = sh.rtt.percentile(0.99) / 1000;
  r.netlinkMade = made.stop();
  r.netlinkHeld = netlinkHeld(hub);
  ask.join();
  return r;
}

void runFront(const Settings& s) {
  const int n = s.front;
  const double perTunnel = kDownloadBytesPerSecond / double(s.payload);
  std::printf(
      "\n== the front's connection to the client: %d tunnels through nginx (TLS), each a download "
      "of %.0f KB/s (300 KB in 15 s) in %zu-byte datagrams ==\n",
      n, kDownloadBytesPerSecond / 1024, s.payload);
  if (!fitsHere(n)) return;
  Downloads dl(n);
  Path path(s, true, n,
            [&dl](std::string_view d, const sockaddr_storage& from) { dl.heard(d, from); });
  Generator gen(s, path.target(), n, 0, Job::kDownload);
  auto& sh = gen.shared();
  gen.start();
  auto up = waitUntil([&] { return sh.up == n && dl.known == n; }, 180s);
  if (!up) {
    std::printf("  only %d of %d tunnels came up, %d of them named themselves\n", sh.up.load(), n,
                dl.known.load());
    return;
  }
  std::this_thread::sleep_for(2s);
  const Latency idle = healthzLatency(path.target(), 200);
  const uint64_t began = nowNs() + 100'000'000;
  dl.start(path.wg.fd(), s.payload, perTunnel, began,
           began + uint64_t(kPast.until * 1e9) + 300'000'000);
  const Phase below = measure(path, gen, dl, began, kBelow);
  const Phase past = measure(path, gen, dl, began, kPast);
  dl.stop();
  std::printf("all up in %.2f s; /healthz with the tunnels idle p50 %.3f ms p99 %.3f ms\n", *up,
              idle.p50, idle.p99);
  std::printf("%-22s %9s %9s %9s %8s %8s %11s %9s %17s %17s\n", "toward each client", "sent/s",
              "deliv/s", "hub us/d", "hub cpu%", "ngx us/d", "netlink +/s", "nl held",
              "healthz p50/p99", "one-way p50/p99");
  auto row = [&](const char* what, const Phase& p, Span span) {
    const double kb = kDownloadBytesPerSecond / 1024;
    char name[40], made[24], hz[40], ow[40];
    std::snprintf(name, sizeof name, "%s %.0f-%.0f KB", what, kb * span.from, kb * span.until);
    if (p.netlinkMade)
      std::snprintf(made, sizeof made, "%.1f", double(*p.netlinkMade) / p.seconds);
    else
      std::snprintf(made, sizeof made, "-");
    std::snprintf(hz, sizeof hz, "%.3f/%.3f ms", p.healthz.p50, p.healthz.p99);
    std::snprintf(ow, sizeof ow, "%.3f/%.3f ms", p.oneWayP50, p.oneWayP99);
    std::printf("%-22s %9.0f %9.0f %9.2f %8.1f %8.2f %11s %9d %17s %17s\n", name,
                double(p.sent) / p.seconds, double(p.delivered) / p.seconds, p.hubUs(),
                100 * p.hubCpu / p.seconds, p.frontUs(), made, p.netlinkHeld, hz, ow);
  };
  row("below:", below, kBelow);
  row("past:", past, kPast);
  std::string made = "- (no perf)";
  if (below.netlinkMade && past.netlinkMade)
    made = std::to_string(*below.netlinkMade) + " below, " + std::to_string(*past.netlinkMade) +
           " past";
  std::printf(
      "past / below: hub CPU per datagram %.3fx (target <= 1.10x); nginx %.3fx; /healthz p50 "
      "%.2fx, p99 %.2fx; netlink sockets made in all while measured: %s; healthz failures "
      "%d/%d; failed attempts %llu\n",
      ratio(past.hubUs(), below.hubUs()), ratio(past.frontUs(), below.frontUs()),
      ratio(past.healthz.p50, below.healthz.p50), ratio(past.healthz.p99, below.healthz.p99),
      made.c_str(), below.healthz.failed, past.healthz.failed, (unsigned long long)sh.failures);
}

}  // namespace

constexpr const char* kUsage =
    R"(usage: scale_load [--hub build/vell-ducto] [--nginx /usr/sbin/nginx]
                  [--nginx-conf docs/nginx.conf] [--steps 512,2048,8192,16384] [--window 60]
                  [--busy-seconds 5] [--rate 200] [--storm 8192] [--hub-idle 60]
                  [--front 2000] [--only hub|full|storm|front]

Thousands of tunnels on one hub from one load generator: the hub alone and the whole path through
nginx (docs/nginx.conf) at each step the descriptor limit allows, idle with a keepalive every 25 s
(spread over the interval, as clients that came up at different times) and then 1 % busy; then
the reconnect storm after a hub restart and after an nginx restart; then the front step: tunnels
through nginx that download from WireGuard's side at the pace of 300 KB in 15 s, the hub's CPU
per datagram over each one's first 200 KB and again once all have passed the 256 KB after which
the hub reads the front's connection to the client too, with the netlink sockets the hub made
(counted with perf) and /healthz through nginx in each. Every figure is printed with its
baseline from the same run.

The generator is a load generator, not a client: it speaks TLS and the upgrade itself but checks
no certificate (no chain, no name), so that its own work stays small beside what it measures; the
hub and nginx are run exactly as in production. It runs one thread per core.

  --hub PATH          the hub's executable
  --nginx PATH        nginx's executable
  --nginx-conf PATH   the site configuration put in front of the hub
  --steps LIST        tunnel counts to measure
  --window SECONDS    how long idle tunnels are watched for CPU, from the moment one hub idle
                      limit has passed since they all came up; at least that limit, to see
                      what the hub does once per limit
  --hub-idle SECONDS  the hub's --idle limit (its default is 180 s; shorter here so that a
                      step waits less for its window)
  --busy-seconds S    how long 1 % of the tunnels are busy
  --rate N            datagrams per second of a busy tunnel
  --storm N           tunnels in the reconnect storm
  --front N           tunnels in the front step
  --only WHAT         hub, full, storm or front alone
)";

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--floor-answerer")
    return floorAnswerer(std::stoi(argv[2]));
  Settings s;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  s.hub = "build/vell-ducto";
  s.nginx = "/usr/sbin/nginx";
  s.nginxConf = std::string(VELL_SOURCE_DIR) + "/docs/nginx.conf";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--hub") s.hub = v;
    if (k == "--nginx") s.nginx = v;
    if (k == "--nginx-conf") s.nginxConf = v;
    if (k == "--window") s.window = std::stod(v);
    if (k == "--busy-seconds") s.busySeconds = std::stod(v);
    if (k == "--rate") s.rate = std::stod(v);
    if (k == "--storm") s.storm = std::stoi(v);
    if (k == "--front") s.front = std::stoi(v);
    if (k == "--hub-idle") s.hubIdle = std::stoi(v);
    if (k == "--only") s.only = v;
    if (k == "--steps") {
      s.steps.clear();
      std::istringstream in(v);
      for (std::string n; std::getline(in, n, ',');) s.steps.push_back(std::stoi(n));
    }
  }
  if (s.hubIdle <= kKeepalive.count()) {
    std::fprintf(stderr, "scale_load: --hub-idle must be longer than the %lld s keepalive\n",
                 (long long)kKeepalive.count());
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGABRT}) signal(sig, stopRunning);
  // A run takes minutes: each line shows as it is measured, into a file too.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // The generator holds every tunnel's connection; the hub and nginx inherit the limit.
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::printf(
      "scale_load: hard descriptor limit %lld; keepalive every %lld s; busy tunnels at "
      "%.0f datagrams/s of %zu bytes; idle window %.0f s, once the hub's idle limit of %d s "
      "has passed\n",
      (long long)hardFileLimit(), (long long)kKeepalive.count(), s.rate, s.payload, s.window,
      s.hubIdle);
  if (s.only.empty() || s.only == "hub") runPath(s, false);
  if (s.only.empty() || s.only == "full") runPath(s, true);
  if (s.only.empty() || s.only == "storm") runStorm(s);
  if (s.only.empty() || s.only == "front") runFront(s);
  return 0;
}
