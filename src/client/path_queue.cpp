#include "client/path_queue.hpp"

namespace vell {

QueueBeyond PathQueue::sample(int socket) {
  if (socket < 0) {
    rate_ = 0;
    return {};
  }
  const auto now = std::chrono::steady_clock::now();
  if (socket != socket_ || now >= next_) {
    auto f = tcpFiguresOf(socket);
    last_ = f ? pathQueueOf(*f) : QueueBeyond{};
    rate_ = f ? f->deliveryRate : 0;
    socket_ = socket;
    next_ = now + QueueRule::kQueueSampleEvery;
  }
  return last_;
}

}  // namespace vell
