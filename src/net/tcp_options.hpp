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

// A queue beyond the tunnel's entrance that its datagrams will wait in too: how long they will
// wait there, and the bytes it holds (zero where unknown).
struct QueueBeyond {
  std::chrono::nanoseconds delay{0};
  size_t bytes = 0;
};

// How long the connection's data now waits on its path beyond the round trip the path has
// unloaded, by the kernel's own figures (smoothed round trip less the least one seen): the queue
// that the connection keeps at the path's bottleneck. Zero when unknown or not a TCP socket.
std::chrono::nanoseconds pathQueueDelay(int socket);

// How often a queue beyond is read from the kernel at most: the rule it feeds judges over
// 100 ms, and a reading costs a system call that a busy tunnel's every round should not pay.
inline constexpr auto kQueueSampleEvery = std::chrono::milliseconds(5);

// The client's queue beyond: pathQueueDelay, with the bytes still unsent on the connection,
// sampled at most every kQueueSampleEvery.
class PathQueue {
 public:
  QueueBeyond sample(int socket);

 private:
  std::chrono::steady_clock::time_point next_{};
  int socket_ = -1;
  QueueBeyond last_;
};

// The hub's queue beyond: what the web server in front holds of this connection's bytes on
// their way to a client that cannot take them faster, and how long it takes to pass them on.
// The front stops reading a connection whose client is slow, and then its receive window, as the
// hub's socket sees it, shrinks by what it holds (once its buffer bounds the window; before, by
// less: the reading is a lower bound); what it passes on is what it took (acknowledged bytes)
// less what it kept. Together with the bytes still unsent on the hub's side. Sampled at most
// every kQueueSampleEvery; the delay is zero while the front's pace is not known.
class FrontQueue {
 public:
  QueueBeyond sample(int socket);

 private:
  using Clock = std::chrono::steady_clock;
  // The pace is measured over at least kPaceSpan; an older measure no longer stands.
  static constexpr auto kPaceSpan = std::chrono::milliseconds(20);
  static constexpr auto kPaceStale = std::chrono::milliseconds(200);

  Clock::time_point next_{};
  QueueBeyond last_;
  uint32_t widest_ = 0;         // the front's window when it held nothing of ours
  Clock::time_point paceAt_{};  // the start of the current measure
  uint64_t ackedAt_ = 0, heldAt_ = 0;
  double bytesPerSecond_ = 0;
};

}  // namespace vell
