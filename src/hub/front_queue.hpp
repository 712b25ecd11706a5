#pragma once
// The hub's queue beyond its entrance: what the web server in front holds of a tunnel's bytes on
// their way to a client that cannot take them faster, and how long it takes to pass them on.
#include "net/sock_diag.hpp"
#include "tunnel/queue_beyond.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

namespace vell {

// Read from the kernel at most every QueueRule::kQueueSampleEvery, on the tunnel's I/O thread only.
//
// The front stops reading a connection whose client is slow, and then its receive window, as
// the hub's socket sees it, narrows. The window narrows for other reasons too (the front's
// buffer tuned down after a transfer, the window's scaling), and only what the front holds
// unread now is a queue: so a narrowed window is only the sign to ask the kernel for the
// front's own socket, whose unread bytes are the figure counted, and a window that narrowed
// with nothing held becomes the new widest. What the front passes on is what it took
// (acknowledged bytes) less what it kept; the bytes' delay is zero while that pace is not
// known. Together with the bytes still unsent on the hub's side.
//
// Before the front stops reading, it fills its own connection to the client: the bytes it has
// not sent yet, and the queue that connection keeps at the path's bottleneck (pathQueueOf). When
// the front names the client's end of that connection, the hub finds it among the host's
// connections (once the tunnel has carried kFindAfter bytes toward the client: most tunnels never
// need it) and counts it too. Only the tunnel's bytes can fill that connection, so it is read
// again only while it held a queue or once kReadAgainAfter more bytes have passed the front.
class FrontQueue {
 public:
  FrontQueue() = default;
  explicit FrontQueue(std::optional<boost::asio::ip::tcp::endpoint> client) : client_(client) {}
  // socket: the hub's end of the front's connection.
  QueueBeyond sample(int socket);

 private:
  using Clock = std::chrono::steady_clock;
  // The pace is measured over at least kPaceSpan; an older measure no longer stands.
  static constexpr auto kPaceSpan = std::chrono::milliseconds(20);
  static constexpr auto kPaceStale = std::chrono::milliseconds(200);
  // A narrowing of less is the window's own rounding and the acknowledgement sent just before
  // the front read; not worth a question to the kernel.
  static constexpr uint32_t kNarrowed = 4096;
  static constexpr uint64_t kFindAfter = 256 * 1024;
  static constexpr uint64_t kReadAgainAfter = 16 * 1024;

  // What the front holds unread of this connection, once its window has narrowed.
  uint64_t held(uint32_t window);
  // What the front's connection to the client adds: its bytes unsent and its path's queue.
  QueueBeyond clientSide(uint64_t acked);

  std::optional<boost::asio::ip::tcp::endpoint> client_;
  std::optional<TcpSocketId> clientSocket_;
  bool searched_ = false;
  QueueBeyond clientLast_;
  uint64_t clientReadAt_ = 0;  // the bytes acknowledged when the client side was last read
  int socket_ = -1;
  std::optional<TcpSocketId> frontSocket_;  // the front's end of the hub's connection
  Clock::time_point next_{};
  QueueBeyond last_;
  uint32_t widest_ = 0;         // the front's window when it held nothing of ours
  Clock::time_point paceAt_{};  // the start of the current measure
  uint64_t ackedAt_ = 0, heldAt_ = 0;
  double bytesPerSecond_ = 0;
};

}  // namespace vell
