#pragma once
// The queue rule at the tunnel's entrance: CoDel (RFC 8289), as a router runs it. A datagram
// that waited at the entrance is judged by how long it waited (its sojourn time); a queue that
// stays above the target for a whole interval is a standing queue, and the rule drops datagrams
// from it at a rate that grows with the square root of the drops until the queue is gone. A
// burst that drains within the interval passes whole. No I/O and no clock of its own: the
// caller gives each datagram's sojourn and the time it was taken. docs/hub.md, "When a link is
// full", tells the design; the rule's constants sit here together, and its steps follow them
// in the order a datagram meets them.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace vell {

class QueueRule {
 public:
  using Duration = std::chrono::nanoseconds;
  // Any monotonic clock's value, as time since its epoch.
  using Time = std::chrono::nanoseconds;

  static constexpr Duration kTarget = std::chrono::milliseconds(5);
  static constexpr Duration kInterval = std::chrono::milliseconds(100);
  // The longest a datagram may wait while the queue stands: past it, it is dropped whatever the
  // control law says, as a router drops what its buffer cannot hold. A sender that does not
  // slow down for the law's drops (BBR keeps sending at the rate it measured) would otherwise
  // hold the queue as deep as the entrance's buffer, hundreds of milliseconds on a slow link,
  // while its startup lasts. A burst passes whole: the limit holds only once the queue has
  // stood above the target for an interval.
  static constexpr Duration kQueueLimit = std::chrono::milliseconds(30);
  // A queue holding at most one datagram of this size is a link at work, not a standing queue.
  static constexpr size_t kMaxPacket = 1500;
  // Datagrams of at most this many bytes carry no bulk: WireGuard's handshake and keepalive
  // messages, TCP acknowledgements, pings, voice. Dropping one slows no sender down, so while
  // larger datagrams share the queue, the drop falls on the next of those instead.
  static constexpr size_t kSmallDatagram = 320;
  // The entrance's receive buffer (the kernel doubles it for its bookkeeping): room for a burst
  // of a batch of full datagrams or a few of the largest, which must pass whole. It is not what
  // bounds the queue: each datagram's wait is seen, and the rule drops from a standing queue
  // long before the buffer would fill; a host's larger default would only hold more of it.
  static constexpr int kEntranceBuffer = 128 * 1024;
  // How often a queue beyond the entrance is read from the kernel at most: the rule judges over
  // an interval, and a reading costs a system call that a busy tunnel's every round should not
  // pay.
  static constexpr auto kQueueSampleEvery = std::chrono::milliseconds(5);
  // The longest wait a queue beyond is counted at: past it, the figures are stale or the path
  // is gone, and a larger figure would change nothing the rule does.
  static constexpr Duration kLongestQueueBeyond = std::chrono::seconds(1);
  // One more figure of the rule is set with the socket options: the bytes a tunnel's socket may
  // hold unsent (kUnsentLimit, net/tcp_options.hpp); what does not fit waits here, where it is
  // seen.

  // Called for each datagram as it is taken, in order: whether to drop it. sojourn is how long
  // it waited, now when it was taken (never earlier than the last call's), backlog the bytes
  // still waiting behind it. A spared datagram (a small one beside bulk: spares) is judged too
  // but never dropped; the drop it would have taken waits for the next datagram.
  bool drop(Duration sojourn, Time now, size_t backlog, bool spared = false);
  // Whether a datagram of `size` bytes is spared while `bulk` larger ones share its queue.
  static bool spares(size_t size, bool bulk) { return bulk && size <= kSmallDatagram; }
  // Called when the queue was found empty: a standing queue is gone.
  void empty();

  bool dropping() const { return dropping_; }

 private:
  bool aboveForAnInterval(Duration sojourn, Time now, size_t backlog);
  static Time controlLaw(Time t, uint32_t count);

  Time firstAbove_{0};  // zero: the sojourn is below the target
  Time dropNext_{0};
  uint32_t count_ = 0;
  uint32_t lastCount_ = 0;
  bool dropping_ = false;
};

// The rule's steps, in the order a datagram meets them.

inline bool QueueRule::drop(Duration sojourn, Time now, size_t backlog, bool spared) {
  const bool above = aboveForAnInterval(sojourn, now, backlog);
  if (dropping_) {
    if (!above) {
      dropping_ = false;
      return false;
    }
    if (spared) return false;
    if (now < dropNext_) return sojourn >= kQueueLimit;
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

// Whether the queue has stayed above the target for an interval, as of this datagram.
inline bool QueueRule::aboveForAnInterval(Duration sojourn, Time now, size_t backlog) {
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

inline QueueRule::Time QueueRule::controlLaw(Time t, uint32_t count) {
  return t + Duration(int64_t(double(kInterval.count()) / std::sqrt(double(count))));
}

inline void QueueRule::empty() {
  firstAbove_ = Time{0};
  dropping_ = false;
}

}  // namespace vell
