#include "tunnel/queue_beyond.hpp"

#include <algorithm>
#include <cstdint>

namespace vell {

QueueBeyond pathQueueOf(const TcpFigures& f) {
  QueueBeyond q;
  if (f.unackedSegments == 0 && f.notsentBytes == 0) return q;
  q.bytes = f.notsentBytes;
  if (f.leastRttUs != 0 && f.srttUs > f.leastRttUs)
    q.delay = std::chrono::microseconds(f.srttUs - f.leastRttUs);
  if (f.deliveryRate > 0)
    q.delay +=
        std::chrono::nanoseconds(int64_t(double(f.notsentBytes) / double(f.deliveryRate) * 1e9));
  q.delay = std::min<std::chrono::nanoseconds>(q.delay, QueueRule::kLongestQueueBeyond);
  if (q.delay.count() > 0) q.bytes += size_t(f.unackedSegments) * f.mss;
  return q;
}

}  // namespace vell
