#pragma once
// The client's queue beyond its entrance: the one its connection to the hub keeps on the uplink.
#include "net/tcp_info.hpp"
#include "tunnel/queue_beyond.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vell {

// The most plaintext a TLS record to the hub should carry on an uplink that delivers
// bytesPerSecond: what crosses it in about a millisecond, so that a datagram waits little behind
// the others of its record, which the far end passes on only once the record is whole. Unknown
// (0): no limit. The session holds it between its least record and a full one.
inline size_t recordLimitFor(uint64_t bytesPerSecond) {
  return bytesPerSecond == 0 ? SIZE_MAX : size_t(bytesPerSecond / 1000);
}

// The connection's pathQueueOf, read at most every QueueRule::kQueueSampleEvery, and its delivery
// rate. Used on the client's I/O thread only.
class PathQueue {
 public:
  // socket: the connection to the hub now (negative: none).
  QueueBeyond sample(int socket);
  // The same from figures read at now (none: the kernel gave none), for a sample that is due.
  QueueBeyond take(int socket, const std::optional<TcpFigures>& f,
                   std::chrono::steady_clock::time_point now);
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
