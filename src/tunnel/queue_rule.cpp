#include "tunnel/queue_rule.hpp"

#include <cmath>

namespace vell {

// Whether the queue has stayed above the target for an interval, as of this datagram.
bool QueueRule::aboveForAnInterval(Duration sojourn, Time now, size_t backlog) {
  if (sojourn < kTarget || backlog <= kMaxPacket) {
    firstAbove_ = Time{0};
    return false;
  }
  if (firstAbove_ == Time{0}) {
    firstAbove_ = now + kInterval;
    return false;
  }
  return now >= firstAbove_;
}

QueueRule::Time QueueRule::controlLaw(Time t, uint32_t count) {
  return t + Duration(int64_t(double(kInterval.count()) / std::sqrt(double(count))));
}

bool QueueRule::drop(Duration sojourn, Time now, size_t backlog, bool spared) {
  const bool above = aboveForAnInterval(sojourn, now, backlog);
  if (dropping_) {
    if (!above) {
      dropping_ = false;
      return false;
    }
    if (now < dropNext_ || spared) return false;
    ++count_;
    dropNext_ = controlLaw(dropNext_, count_);
    return true;
  }
  if (!above || spared) return false;
  // Entering the drop state: when it was left only recently, start again near the rate that
  // was controlling the queue then, not from one drop per interval.
  dropping_ = true;
  const uint32_t delta = count_ - lastCount_;
  count_ = (delta > 1 && now - dropNext_ < 16 * kInterval) ? delta : 1;
  lastCount_ = count_;
  dropNext_ = controlLaw(now, count_);
  return true;
}

void QueueRule::empty() {
  firstAbove_ = Time{0};
  dropping_ = false;
}

}  // namespace vell
