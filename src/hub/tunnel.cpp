// The tunnel's two loops on the hub, through the one relay: frames from the front to WireGuard's
// port (frameLoop, then its sink), and datagrams from WireGuard to frames (datagramLoop, then
// its source). Each loop is followed by the steps of its own that the relay calls, in the order
// a datagram meets them.
#include "hub/tunnel.hpp"
#include "hub/front_queue.hpp"
#include "tunnel/relay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vell {

namespace net = boost::asio;

using net::ip::tcp;
using net::ip::udp;

namespace {

// WireGuard's side of a hub tunnel: the connected UDP socket, and a keepalive frame answered
// with a keepalive frame.
struct HubSink {
  udp::socket& socket;
  Server::LinkWriter& writer;
  TunnelCounts& counts;
  UdpSegmentation segmentation;  // the socket's, which this sink alone sends on
  bool ready() const { return true; }
  const udp::endpoint* to() const { return nullptr; }
  net::awaitable<void> send(DatagramBatch& batch);
  net::awaitable<error_code> keepalives(unsigned n);
};

// Every datagram from WireGuard (the socket is connected to it) except an empty one, which the
// relay never frames: it would read as a keepalive frame.
struct HubSource {
  static constexpr bool kPicksSenders = false;
  Server::LinkWriter& writer;
  TunnelCounts& counts;
  int socket;  // the connection to the front
  FrontQueue front;
  const std::function<QueueBeyond(int)>& scripted;
  QueueBeyond beyond();
  void dropped(unsigned n) { counts.add(Count::kEntranceDrops, n); }
  net::awaitable<bool> write(std::span<const net::const_buffer> frames,
                             const ReceivedDatagrams& got);
  void refused() { counts.add(Count::kRefused, 1); }
  bool keepGoing(const error_code& ec) {
    // Once the frame loop has ended it closes the socket: that failure ended nothing.
    if (!counts.readEnd) counts.udpEnd = ec;
    return false;
  }
};

static_assert(DatagramSink<HubSink>);
static_assert(DatagramSource<HubSource>);

// Ends the tunnel however one of its loops ends: at its end, or with its frame destroyed unrun
// after a fault inside the I/O library lost the operation it waited for. Either way the other
// loop must not wait on, nor the tunnel's frames above them.
struct EndTunnelAtExit {
  StreamWatch& watch;
  udp::socket* wireGuard = nullptr;
  ~EndTunnelAtExit() {
    watch.close();
    error_code ignored;
    if (wireGuard) wireGuard->close(ignored);
  }
};

}  // namespace

net::awaitable<void> Server::relay(std::shared_ptr<Link> conn, udp::socket& udp) {
  using namespace net::experimental::awaitable_operators;
  LinkWriter writer(conn->io, writeTimeout());
  // Both loops try the socket at once and wait for readiness only when it has nothing.
  error_code ignored;
  udp.non_blocking(true, ignored);
  co_await conn->watch.guard(frameLoop(conn, udp, writer) && datagramLoop(conn, udp, writer));
}

// From the front to WireGuard.

net::awaitable<void> Server::frameLoop(std::shared_ptr<Link> conn, udp::socket& udp,
                                       LinkWriter& writer) {
  EndTunnelAtExit end{conn->watch, &udp};
  HubSink sink{udp, writer, conn->counts, {}};
  FrameReader reader(conn->io, BorrowedBytes(conn->buffer));
  conn->counts.readEnd = co_await framesToDatagrams(reader, sink, idle());
}

namespace {

net::awaitable<void> HubSink::send(DatagramBatch& batch) {
  co_await sendDatagrams(socket, batch, writer.watch(), segmentation);
  counts.add(Count::kFramesToWireGuard, batch.count);
  counts.add(Count::kBytesToWireGuard, batch.bytes);
  counts.add(Count::kSendFailures, batch.lost);
  counts.add(Count::kRefused, batch.refused);
}

net::awaitable<error_code> HubSink::keepalives(unsigned n) {
  error_code ec = co_await writer.writeFrames({kKeepaliveFrames, kHeaderSize * n});
  if (ec)
    counts.writeFailed(ec);
  else
    counts.add(Count::kKeepalives, n);
  co_return ec;
}

}  // namespace

// From WireGuard to the front.

net::awaitable<void> Server::datagramLoop(std::shared_ptr<Link> conn, udp::socket& udp,
                                          LinkWriter& writer) {
  EndTunnelAtExit end{conn->watch};
  HubSource source{writer, conn->counts, conn->next.native_handle(), FrontQueue(conn->client),
                   Beyond};
  co_await datagramsToFrames(udp, source);
}

namespace {

// A download to a slow client queues in the front, beyond the hub's own socket.
QueueBeyond HubSource::beyond() {
  return scripted ? scripted(socket) : front.sample(socket);
}

net::awaitable<bool> HubSource::write(std::span<const net::const_buffer> frames,
                                      const ReceivedDatagrams& got) {
  if (auto ec = co_await writer.writeFrames(frames)) {
    counts.writeFailed(ec);
    co_return false;
  }
  counts.add(Count::kFramesToClient, got.frames);
  counts.add(Count::kBytesToClient, got.bytes);
  co_return true;
}

}  // namespace

}  // namespace vell
