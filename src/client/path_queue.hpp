#pragma once
// The client's queue beyond its entrance: the one its connection to the hub keeps on the uplink.
#include "tunnel/queue_beyond.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vell {

// The connection's pathQueueOf, read at most every QueueRule::kQueueSampleEvery. Used on the
// client's I/O thread only.
// The most plaintext a TLS record to the hub carries on an uplink that delivers bytesPerSecond:
// what crosses it in about a millisecond, so that a datagram waits little behind the others of
// its record, which the far end passes on only once the record is whole. Unknown (0) or fast:
// a full record.
inline size_t recordLimitFor(uint64_t bytesPerSecond) {
  constexpr size_t kFull = 16 * 1024;
  if (bytesPerSecond == 0 || bytesPerSecond / 1000 >= kFull) return kFull;
  return size_t(bytesPerSecond / 1000);
}

class PathQueue {
 public:
  // socket: the connection to the hub now (negative: none).
  QueueBeyond sample(int socket);
  // The connection's delivery rate, bytes per second: the most it measured in about the last
  // second (a sample taken while the tunnel had little to send says only that it was at least
  // that much); 0: unknown.
  uint64_t rate() const { return rate_; }
  static constexpr auto kRateWindow = std::chrono::seconds(1);

 private:
  std::chrono::steady_clock::time_point next_{};
  int socket_ = -1;
  QueueBeyond last_;
  uint64_t rate_ = 0;
  std::chrono::steady_clock::time_point rateAt_{};
};

}  // namespace vell
