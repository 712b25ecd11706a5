#pragma once
#include "net/sock_diag.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>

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

// A connection's figures from the kernel that its queue on the path follows from.
struct PathFigures {
  uint32_t srttUs = 0, leastRttUs = 0;  // smoothed round trip, the least one seen
  uint32_t unackedSegments = 0, notsentBytes = 0;
  uint64_t deliveryRate = 0;  // bytes per second, as the kernel last measured it; 0: unknown
};
// The queue at the path's bottleneck (the smoothed round trip less the least one), and before it
// the bytes still unsent, which wait as long as the path takes to pass them at the connection's
// delivery rate: a connection that has bytes unsent is one that the path holds back. A
// connection with nothing in flight has no queue there, whatever its last round trip was: that
// figure only moves with acknowledgements, and a rule that dropped on it would keep the
// connection idle and the figure stale for good. At most a second in all.
QueueBeyond pathQueueOf(const PathFigures& f);

// How long the connection's data now waits on its path beyond the round trip the path has
// unloaded, by the kernel's own figures (pathQueueOf): the queue that the connection keeps at
// the path's bottleneck. Zero when unknown or not a TCP socket.
std::chrono::nanoseconds pathQueueDelay(int socket);

// How often a queue beyond is read from the kernel at most: the rule it feeds judges over
// 100 ms, and a reading costs a system call that a busy tunnel's every round should not pay.
inline constexpr auto kQueueSampleEvery = std::chrono::milliseconds(5);

// The client's queue beyond: its connection's pathQueueOf, with the bytes in flight while the
// path keeps a queue, sampled at most every kQueueSampleEvery. (The hub's reading of the front's
// connection leaves them out: downloads already wait a few milliseconds without them.)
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
// every kQueueSampleEvery; the bytes' delay is zero while the front's pace is not known.
//
// Before the front stops reading, it fills its own connection to the client: the bytes it has
// not sent yet, and the queue that connection keeps at the path's bottleneck (pathQueueOf). When
// the front names the client's end of that connection, the hub finds it among the host's
// connections (once the tunnel has carried kFindAfter bytes toward the client: most tunnels never
// need it) and counts it too.
class FrontQueue {
 public:
  FrontQueue() = default;
  explicit FrontQueue(std::optional<boost::asio::ip::tcp::endpoint> client) : client_(client) {}
  QueueBeyond sample(int socket);

 private:
  using Clock = std::chrono::steady_clock;
  // The pace is measured over at least kPaceSpan; an older measure no longer stands.
  static constexpr auto kPaceSpan = std::chrono::milliseconds(20);
  static constexpr auto kPaceStale = std::chrono::milliseconds(200);
  static constexpr uint64_t kFindAfter = 256 * 1024;

  // What the front's connection to the client adds: its bytes unsent and its path's queue.
  QueueBeyond clientSide();

  std::optional<boost::asio::ip::tcp::endpoint> client_;
  std::optional<TcpSocketId> clientSocket_;
  bool searched_ = false;
  Clock::time_point next_{};
  QueueBeyond last_;
  uint32_t widest_ = 0;         // the front's window when it held nothing of ours
  Clock::time_point paceAt_{};  // the start of the current measure
  uint64_t ackedAt_ = 0, heldAt_ = 0;
  double bytesPerSecond_ = 0;
};

}  // namespace vell
