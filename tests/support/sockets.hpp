#pragma once
// Blocking loopback sockets for tests; every receive is bounded by a socket timeout. Ports held
// for the programs a test starts, and the descriptor count too.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vell::test {

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// A TCP connection to 127.0.0.1:port with receive and send timeouts; empty on failure.
Fd dialTcp(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
void sendAll(const Fd& fd, std::string_view bytes);
// Exactly n bytes, or what arrived before the end, a failure or the timeout.
std::string readN(const Fd& fd, size_t n);
// Everything until the peer closes (or the timeout).
std::string readToEnd(const Fd& fd);
// One HTTP response: the head and as many body bytes as Content-Length announces.
std::string readResponse(const Fd& fd);
// True when GET /healthz on 127.0.0.1:port answers "ok".
bool healthzAnswers(int port);
// True when the peer has closed: a read gives end of stream (or a reset) within the timeout.
bool peerClosed(const Fd& fd);
// The local end of a connection as "127.0.0.1:port".
std::string localAddress(const Fd& fd);
// When the other end of fd's connection is in this process (an in-process server's socket): true
// once that end has read every byte sent on fd so far; false when the limit passes first.
bool peerTookAll(const Fd& fd, std::chrono::milliseconds limit = std::chrono::seconds(5));
// The bytes that the in-process other end has written and fd has not yet acknowledged: what
// waits in its send queue because fd does not read. -1 when that end is not in this process.
int peerUnacked(const Fd& fd);
// The head with the Date value replaced by "X", for byte-exact comparisons.
std::string withoutDate(std::string response);

// A UDP socket bound to 127.0.0.1 on a free port, standing in for WireGuard.
class UdpPeer {
 public:
  UdpPeer();
  int port() const { return port_; }
  // Deaf, the peer takes datagrams from nobody, so their senders get "port unreachable" as from a
  // port where nothing listens, while the port stays held; then it listens again.
  void setDeaf(bool deaf);
  // One datagram, or nothing (with ok false) after the timeout.
  std::string receive(bool* ok = nullptr,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Sends to the sender of the last datagram received.
  void reply(std::string_view bytes);
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  int port_ = 0;
  uint8_t last_[16] = {};
  bool haveLast_ = false;
};

std::string frame(std::string_view payload);

// A well-formed upgrade request as a web server passes it on.
inline constexpr std::string_view kUpgrade =
    "GET /vell-tunnel HTTP/1.1\r\nHost: hub\r\nConnection: Upgrade\r\nUpgrade: vell-wg/1\r\n\r\n";

// A TCP port on 127.0.0.1 for a program that the test starts, held for the life of this object:
// bound to port 0 and not listening, it refuses connections; bound with SO_REUSEADDR, it lets a
// program that asks for address reuse too (the hub, nginx, tinyproxy) listen on it, while no
// other bind and no outgoing connection on the machine can take it meanwhile.
class HeldPort {
 public:
  HeldPort();
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  Fd fd_;
  int port_ = 0;
};

// Open descriptors of this process, or of process pid.
int countOpenFds(int pid = 0);

}  // namespace vell::test
