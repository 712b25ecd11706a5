#pragma once
// Blocking loopback sockets for tests; every receive is bounded by a socket timeout. Free ports
// and the descriptor count too.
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
// The head with the Date value replaced by "X", for byte-exact comparisons.
std::string withoutDate(std::string response);

// A UDP socket bound to 127.0.0.1 on a free port, standing in for WireGuard.
class UdpPeer {
 public:
  UdpPeer();
  int port() const { return port_; }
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

// A TCP or UDP port on 127.0.0.1 that was free a moment ago (and so refuses connections).
int freeTcpPort();
int freeUdpPort();

// Open descriptors of this process.
int countOpenFds();

}  // namespace vell::test
