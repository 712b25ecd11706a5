#pragma once
// The one input that the entrance's queue rule takes from outside: how long the next datagram
// will wait beyond the entrance, and the bytes that wait there with it. The hub reads it from
// the web server in front (hub/front_queue.hpp), the client from its own connection's path
// (client/path_queue.hpp); docs/hub.md, "When a link is full", tells the design.
#include "net/tcp_info.hpp"

#include <chrono>
#include <cstddef>

namespace vell {

struct QueueBeyond {
  std::chrono::nanoseconds delay{0};
  size_t bytes = 0;  // zero where unknown
};

// How often a queue beyond is read from the kernel at most: the rule it feeds judges over
// 100 ms, and a reading costs a system call that a busy tunnel's every round should not pay.
inline constexpr auto kQueueSampleEvery = std::chrono::milliseconds(5);

// The longest wait a queue beyond is counted at: past it, the figures are stale or the path is
// gone, and a larger figure would change nothing the rule does.
inline constexpr std::chrono::nanoseconds kLongestQueueBeyond = std::chrono::seconds(1);

// The queue a connection keeps on its path, from its figures: the queue at the path's
// bottleneck (the smoothed round trip less the least one), and before it the bytes still
// unsent, which wait as long as the path takes to pass them at the connection's delivery rate.
// A connection with nothing in flight and nothing unsent has no queue there, whatever its last
// round trip was: that figure only moves with acknowledgements, and a rule that dropped on it
// would keep the connection idle and the figure stale for good. At most kLongestQueueBeyond.
QueueBeyond pathQueueOf(const TcpFigures& f);

}  // namespace vell
