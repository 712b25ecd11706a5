#include "support/sockets.hpp"

#include "support/wait.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace vell::test {

// Leaves -1 in the source so that only one Fd closes the descriptor. Without the self check, reset
// would close the very descriptor being moved.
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
  // Splits the milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A
  // zero timeval would mean no timeout at all.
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
  // Set before connect, because on Linux the send timeout also bounds the connection attempt.
  setTimeouts(fd.get(), timeout);
  int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto a = loopback(port);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return fd;
}

void sendAll(const Fd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed connection fail instead of raising SIGPIPE, which
    // would kill the test.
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
  // Reading byte by byte stops exactly at the blank line, so readN starts at the first body byte.
  while (out.find("\r\n\r\n") == std::string::npos) {
    if (recv(fd.get(), &ch, 1, 0) != 1) return out;
    out += ch;
  }
  auto at = out.find("Content-Length: ");
  // 16 is the length of "Content-Length: ", and stoul stops at the first non-digit:
  // "Content-Length: 3\r\n" makes readN fetch 3 bytes.
  if (at != std::string::npos) out += readN(fd, std::stoul(out.substr(at + 16)));
  return out;
}

bool peerClosed(const Fd& fd) {
  char ch;
  // Waiting data counts as not closed, and this read consumes one byte of it. A timeout sets
  // another errno and gives false too.
  ssize_t r = recv(fd.get(), &ch, 1, 0);
  return r == 0 || (r < 0 && errno == ECONNRESET);
}

std::string localAddress(const Fd& fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

static bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// This process's own descriptor for the other end of fd's connection, or -1.
static int ownPeer(const Fd& fd) {
  sockaddr_in local{}, remote{};
  socklen_t len = sizeof local;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return -1;
  len = sizeof remote;
  if (getpeername(fd.get(), reinterpret_cast<sockaddr*>(&remote), &len) != 0) return -1;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int other = std::atoi(e.path().filename().c_str());
    sockaddr_in a{}, b{};
    socklen_t la = sizeof a, lb = sizeof b;
    // The other end has the same two addresses swapped. Entries that are not sockets, such as the
    // directory being listed, fail getsockname and are skipped.
    if (other != fd.get() && getsockname(other, reinterpret_cast<sockaddr*>(&a), &la) == 0 &&
        la == sizeof a && a.sin_family == AF_INET &&
        getpeername(other, reinterpret_cast<sockaddr*>(&b), &lb) == 0 && sameAddress(a, remote) &&
        sameAddress(b, local))
      return other;
  }
  return -1;
}

bool peerTookAll(const Fd& fd, std::chrono::milliseconds limit) {
  // The other end becomes a descriptor once the server has accepted it.
  return eventually(
      [&] {
        int peer = ownPeer(fd), unread = -1;
        return peer >= 0 && ioctl(peer, SIOCINQ, &unread) == 0 && unread == 0;
      },
      limit);
}

int peerUnacked(const Fd& fd) {
  int peer = ownPeer(fd), unacked = -1;
  return peer >= 0 && ioctl(peer, SIOCOUTQ, &unacked) == 0 ? unacked : -1;
}

std::string withoutDate(std::string response) {
  auto at = response.find("Date: ");
  if (at == std::string::npos) return response;
  auto from = at + 6;
  // npos is the largest size_t, so min turns a missing line end into the end of the string.
  // Otherwise "Date: Mon\r\n" becomes "Date: X\r\n".
  auto end = std::min(response.find("\r\n", from), response.size());
  return response.substr(0, from) + "X" + response.substr(end);
}

// A UDP socket on 127.0.0.1:port (0: a free one), with SO_REUSEADDR so that another one can
// take its port over.
static Fd bindUdp(int port) {
  Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = loopback(port);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot bind a loopback UDP port");
  return fd;
}

UdpPeer::UdpPeer() : fd_(bindUdp(0)) {
  sockaddr_in a{};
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
  // An empty datagram gives n == 0 and counts as received; only ok tells it from a failure.
  if (ok) *ok = n >= 0;
  if (n < 0) return {};
  std::memcpy(last_, &from, sizeof from);
  haveLast_ = true;
  buf.resize(size_t(n));
  return buf;
}

// When listening resumes, bindUdp finishes before the assignment closes the deaf socket, so the
// port is held throughout. The remembered sender survives the change.
void UdpPeer::setDeaf(bool deaf) {
  if (deaf) {
    // Connected to a port that sends nothing, the socket takes no datagram from anyone else.
    auto nowhere = loopback(1);
    connect(fd_.get(), reinterpret_cast<sockaddr*>(&nowhere), sizeof nowhere);
    return;
  }
  // Dissolving the connection would give the port up too: a fresh socket takes it over while
  // the deaf one still holds it.
  fd_ = bindUdp(port_);
}

void UdpPeer::reply(std::string_view bytes) {
  if (!haveLast_) return;
  sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(last_),
         sizeof(sockaddr_in));
}

// Puts the payload's length in front as two bytes, high byte first: 300 bytes give 0x01 0x2c. Two
// bytes can state at most 65535.
std::string frame(std::string_view payload) {
  std::string f;
  f += char(payload.size() >> 8);
  f += char(payload.size() & 0xff);
  f += payload;
  return f;
}

HeldPort::HeldPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  int one = 1;
  setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = loopback(0);
  if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot bind a loopback port");
  socklen_t len = sizeof a;
  getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

int countOpenFds(int pid) {
  std::string dir = pid ? "/proc/" + std::to_string(pid) + "/fd" : "/proc/self/fd";
  std::error_code ec;
  // When a process counts itself, the directory opened here is among the entries. A directory that
  // cannot be opened gives 0.
  std::filesystem::directory_iterator it(dir, ec);
  return ec ? 0 : int(std::distance(it, std::filesystem::directory_iterator()));
}

bool healthzAnswers(int port) {
  auto fd = dialTcp(port);
  sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n");
  // A failed dial needs no check of its own: send and recv fail on -1, and the empty response does
  // not match.
  return readResponse(fd).ends_with("\r\n\r\nok\n");
}

}  // namespace vell::test
