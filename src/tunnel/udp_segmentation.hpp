#pragma once
// What a UDP socket has shown about sending runs of datagrams as one message each (UDP
// segmentation; the relay's sendDatagrams lays the runs out).
#include <atomic>
#include <cstdint>

namespace vell {

// Whether a UDP socket takes runs as one message, learnt on its first send and kept for its
// life by whoever sends on it: one that refused it once (a kernel without segmentation, or a
// path whose device or route cannot segment) is not asked again. Per socket rather than per
// process, because the refusal can belong to one path (a route with a smaller MTU, IPsec, a
// socket without checksums) while the others take it.
class UdpSegmentation {
 public:
  enum State : uint8_t { kUntried, kTaken, kRefused };
  State state() const { return state_.load(std::memory_order_relaxed); }
  void set(State s) { state_.store(s, std::memory_order_relaxed); }

 private:
  // Atomic only so that two connections overlapping on one socket may both send.
  std::atomic<State> state_{kUntried};
};

}  // namespace vell
