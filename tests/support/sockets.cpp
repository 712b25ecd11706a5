#include "support/sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

namespace vell::test {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Fd::~Fd() {
  reset();
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

static void setTimeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{time_t(t.count() / 1000), suseconds_t(t.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

static sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  return a;
}

Fd dialTcp(int port, std::chrono::milliseconds timeout) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  setTimeouts(fd.get(), timeout);
  int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto a = loopback(port);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return fd;
}

void sendAll(const Fd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(size_t(n));
  }
}

std::string readN(const Fd& fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd.get(), out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += size_t(r);
  }
  out.resize(got);
  return out;
}

std::string readToEnd(const Fd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t r = recv(fd.get(), buf, sizeof buf, 0);
    if (r <= 0) break;
    out.append(buf, size_t(r));
  }
  return out;
}

std::string readResponse(const Fd& fd) {
  std::string out;
  char ch;
  while (out.find("\r\n\r\n") == std::string::npos) {
    if (recv(fd.get(), &ch, 1, 0) != 1) return out;
    out += ch;
  }
  auto at = out.find("Content-Length: ");
  if (at != std::string::npos) out += readN(fd, std::stoul(out.substr(at + 16)));
  return out;
}

bool peerClosed(const Fd& fd) {
  char ch;
  ssize_t r = recv(fd.get(), &ch, 1, 0);
  return r == 0 || (r < 0 && errno == ECONNRESET);
}

std::string localAddress(const Fd& fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

std::string withoutDate(std::string response) {
  auto at = response.find("Date: ");
  if (at == std::string::npos) return response;
  auto from = at + 6;
  auto end = std::min(response.find("\r\n", from), response.size());
  return response.substr(0, from) + "X" + response.substr(end);
}

UdpPeer::UdpPeer() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  auto a = loopback(0);
  bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

std::string UdpPeer::receive(bool* ok, std::chrono::milliseconds timeout) {
  pollfd p{fd_.get(), POLLIN, 0};
  if (poll(&p, 1, int(timeout.count())) != 1) {
    if (ok) *ok = false;
    return {};
  }
  std::string buf(65536, '\0');
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n =
      recvfrom(fd_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (ok) *ok = n >= 0;
  if (n < 0) return {};
  std::memcpy(last_, &from, sizeof from);
  haveLast_ = true;
  buf.resize(size_t(n));
  return buf;
}

void UdpPeer::reply(std::string_view bytes) {
  if (!haveLast_) return;
  sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(last_),
         sizeof(sockaddr_in));
}

std::string frame(std::string_view payload) {
  std::string f;
  f += char(payload.size() >> 8);
  f += char(payload.size() & 0xff);
  f += payload;
  return f;
}

// Drawn at random from below the kernel's ephemeral range: bind(0) would hand out a port from the
// range that every outgoing connection of every test running beside us draws from, and one of them
// may take it before the server that it was chosen for starts.
static int freePort(int type) {
  int low = 10000, high = 32767;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range >> high) --high;
  static thread_local std::mt19937 pick(std::random_device{}());
  auto bindable = [type](int port) {
    Fd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    auto a = loopback(port);
    return bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  };
  for (int i = 0; high - low >= 1000 && i < 200; ++i) {
    int port = std::uniform_int_distribution<int>(low, high)(pick);
    if (bindable(port)) return port;
  }
  Fd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  auto a = loopback(0);
  bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int freeTcpPort() {
  return freePort(SOCK_STREAM);
}

int freeUdpPort() {
  return freePort(SOCK_DGRAM);
}

int countOpenFds() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

bool healthzAnswers(int port) {
  auto fd = dialTcp(port);
  sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n");
  return readResponse(fd).ends_with("\r\n\r\nok\n");
}

}  // namespace vell::test
