#pragma once
// A TCP connection's figures as the kernel keeps them (TCP_INFO), the ones that the queues beyond
// a tunnel's entrance are judged by. Figures only: what they mean for a queue is decided above.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vell {

struct TcpFigures {
  uint32_t srttUs = 0, leastRttUs = 0;  // smoothed round trip, the least one seen (0: unknown)
  uint32_t rttVarUs = 0;                // the round trip's mean deviation, as the kernel keeps it
  // Milliseconds since an acknowledgement, and since data, last came in from the peer.
  uint32_t lastAckInMs = 0, lastDataInMs = 0;
  uint32_t unackedSegments = 0, mss = 0;
  uint32_t notsentBytes = 0;
  uint64_t deliveryRate = 0;  // bytes per second, as the kernel last measured it; 0: unknown
  uint64_t bytesAcked = 0;
  // Bytes the connection sent, retransmissions included, and of those retransmitted; zero where
  // unknown (kernels before 4.19).
  uint64_t bytesSent = 0, bytesRetrans = 0;
  std::optional<uint32_t> peerWindow =
      std::nullopt;  // the window the peer last offered, where known
};

// The figures from the kernel's TCP_INFO structure as given (len bytes): nothing when it stops
// short of the least round trip, which every kernel since 4.6 gives; later fields that an older
// kernel leaves out read as unknown.
std::optional<TcpFigures> tcpFiguresFrom(const void* info, size_t len);

// The figures of one of this process's sockets; nothing when it is not a TCP socket.
std::optional<TcpFigures> tcpFiguresOf(int socket);

// The size of the kernel's TCP_INFO structure as far as these figures reach.
inline constexpr size_t kTcpInfoBytes = 232;

}  // namespace vell
