#pragma once
// The client's queue beyond its entrance: the one its connection to the hub keeps on the uplink.
#include "tunnel/queue_beyond.hpp"

#include <chrono>

namespace vell {

// The connection's pathQueueOf, read at most every QueueRule::kQueueSampleEvery. Used on the
// client's I/O thread only.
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
