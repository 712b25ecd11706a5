#pragma once
// The one input that the entrance's queue rule takes from outside: how long the next datagram
// will wait beyond the entrance, and the bytes that wait there with it. The hub reads it from
// the web server in front (hub/front_queue.hpp), the client from its own connection's path
// (client/path_queue.hpp); docs/hub.md, "When a link is full", tells the design.
#include "net/tcp_info.hpp"
#include "tunnel/queue_rule.hpp"

#include <chrono>
#include <cstddef>

namespace vell {

struct QueueBeyond {
  std::chrono::nanoseconds delay{0};
  size_t bytes = 0;  // zero where unknown
};

// The queue a connection keeps on its path, from its figures: the queue at the path's
// bottleneck (the smoothed round trip less the least one), and before it the bytes still
// unsent, which wait as long as the path takes to pass them at the connection's delivery rate.
// A connection with nothing in flight and nothing unsent has no queue there, whatever its last
// round trip was: that figure only moves with acknowledgements, and a rule that dropped on it
// would keep the connection idle and the figure stale for good. At most
// QueueRule::kLongestQueueBeyond. While the path keeps a queue, what is in flight stands in it too,
// and counts with the bytes unsent: a round of one datagram is then not a lone datagram but the
// tail of that queue, and a queue that a slow link holds in flight stays a standing queue to the
// rule.
QueueBeyond pathQueueOf(const TcpFigures& f);

}  // namespace vell
