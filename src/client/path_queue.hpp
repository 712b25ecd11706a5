#pragma once
// The client's queue beyond its entrance: the one its connection to the hub keeps on the uplink.
#include "tunnel/queue_beyond.hpp"

#include <chrono>

namespace vell {

// The connection's pathQueueOf, with the bytes in flight while the path keeps a queue, read at
// most every kQueueSampleEvery. (The hub's reading of the front's connection leaves them out:
// downloads already wait a few milliseconds without them.) Used on the client's I/O thread only.
class PathQueue {
 public:
  // socket: the connection to the hub now (negative: none).
  QueueBeyond sample(int socket);

 private:
  std::chrono::steady_clock::time_point next_{};
  int socket_ = -1;
  QueueBeyond last_;
};

}  // namespace vell
