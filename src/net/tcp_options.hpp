#pragma once
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace vell {

// The options of every TCP connection that carries a tunnel: keep-alive probes every 15 s, so a
// dead path is noticed by the kernel too, no Nagle delay, since each frame is one datagram that
// WireGuard is waiting for, and the unsent limit below.
void setTunnelSocketOptions(boost::asio::ip::tcp::socket& s);

// Bytes a tunnel's socket may hold unsent before a write waits. Past it, datagrams wait at the
// tunnel's entrance, where their wait is seen and the queue rule drops from a standing queue;
// the kernel's send buffer would otherwise grow to hundreds of milliseconds of a slow link.
inline constexpr int kUnsentLimit = 16 * 1024;
void limitUnsent(boost::asio::ip::tcp::socket& s);

// How long the connection's data now waits on its path beyond the round trip the path has
// unloaded, by the kernel's own figures (smoothed round trip less the least one seen): the queue
// that the connection keeps at the path's bottleneck. Zero when unknown or not a TCP socket.
std::chrono::nanoseconds pathQueueDelay(int socket);

// pathQueueDelay sampled at most once a millisecond: the rule it feeds judges over 100 ms, and a
// sample costs a system call that a round of one datagram should not pay every time.
class PathQueue {
 public:
  std::chrono::nanoseconds delay(int socket);

 private:
  std::chrono::steady_clock::time_point next_{};
  int socket_ = -1;
  std::chrono::nanoseconds last_{0};
};

}  // namespace vell
