#include "client/path_queue.hpp"

namespace vell {

QueueBeyond PathQueue::sample(int socket) {
  if (socket < 0) {
    rate_ = 0;
    return {};
  }
  const auto now = std::chrono::steady_clock::now();
  if (socket != socket_ || now >= next_) return take(socket, tcpFiguresOf(socket), now);
  return last_;
}

QueueBeyond PathQueue::take(int socket, const std::optional<TcpFigures>& f,
                            std::chrono::steady_clock::time_point now) {
  last_ = f ? pathQueueOf(*f) : QueueBeyond{};
  const uint64_t r = f ? f->deliveryRate : 0;
  if (socket != socket_ || r >= rate_ || now - rateAt_ >= kRateWindow) {
    rate_ = r;
    rateAt_ = now;
  }
  socket_ = socket;
  next_ = now + QueueRule::kQueueSampleEvery;
  return last_;
}

}  // namespace vell
