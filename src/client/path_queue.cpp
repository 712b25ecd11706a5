#include "client/path_queue.hpp"

namespace vell {

QueueBeyond PathQueue::sample(int socket) {
  if (socket < 0) return {};
  const auto now = std::chrono::steady_clock::now();
  if (socket != socket_ || now >= next_) {
    last_ = {};
    if (auto f = tcpFiguresOf(socket)) {
      last_ = pathQueueOf(*f);
      // While the path keeps a queue, what is in flight stands in it too: a round of one
      // datagram with nothing unsent is then not a lone datagram but the tail of that queue.
      if (last_.delay.count() > 0) last_.bytes += size_t(f->unackedSegments) * f->mss;
    }
    socket_ = socket;
    next_ = now + kQueueSampleEvery;
  }
  return last_;
}

}  // namespace vell
