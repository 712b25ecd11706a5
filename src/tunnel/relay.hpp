#pragma once
// The one relay between a tunnel stream and a UDP socket, for both modes: frames to datagrams
// and datagrams to frames. The hub and the client differ only in the small sink and source they
// pass in (where datagrams go and which are taken; what a keepalive frame asks for). Each
// direction reads top to bottom in the order a datagram meets it: first frames to datagrams,
// then datagrams to frames through the entrance (its system calls and the round in relay.cpp,
// the rule in queue_rule.hpp).
#include "base/error.hpp"
#include "net/await.hpp"
#include "net/borrowed.hpp"
#include "net/done.hpp"
#include "net/watch.hpp"
#include "text/duration.hpp"
#include "tunnel/codec.hpp"
#include "tunnel/frame.hpp"
#include "tunnel/queue_beyond.hpp"
#include "tunnel/queue_rule.hpp"
#include "tunnel/udp_segmentation.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <concepts>
#include <cstdint>
#include <span>
#include <type_traits>

#include <netinet/in.h>

#include <sys/socket.h>

namespace vell {

// Datagrams or frames taken in one go: enough to spare most system calls under load, few enough
// that one tunnel never holds its strand for long.
inline constexpr unsigned kBatch = 64;

// Keepalive frames (a header of length 0 each), as many as one round may write at once: the hub's
// answers to a batch of them, or the client's probe.
inline constexpr uint8_t kKeepaliveFrames[kHeaderSize * kBatch] = {};

// Reads and writes that find the socket ready finish without suspending, so a loop fed without
// pause would never let its partner on the same strand run; every so many rounds it steps aside.
class Fairness {
 public:
  static constexpr unsigned kRoundsBeforeYield = 16;
  // Called at the top of every round; true when this round steps aside first.
  bool due() { return ++round_ % kRoundsBeforeYield == 0; }

 private:
  unsigned round_ = 0;
};

// From frames to datagrams.

// Datagrams laid out for one sendmmsg; the payloads stay where they are. Over loopback the
// kernel's work per message, not per byte, is most of what sending costs, so a run of
// consecutive datagrams to one destination, all of one size but a shorter last one, leaves as
// one message that the kernel cuts back into those datagrams (UDP segmentation, UDP_SEGMENT):
// the receiver gets each datagram as sent, in order. A run holds at most kMaxSegments datagrams
// (the most that every kernel with segmentation cuts one message into, its UDP_MAX_SEGMENTS)
// and kMaxRunBytes in all (one message is one IP packet before the cut: 65,535 bytes with
// headers for IPv4, the payload length field's 65,535 for IPv6).
struct DatagramBatch {
  static constexpr unsigned kMaxSegments = 64;
  static constexpr size_t kMaxRunBytes = 65000;
  mmsghdr msgs[kBatch];  // one message per datagram
  iovec iovs[kBatch];
  unsigned count = 0;
  size_t bytes = 0;      // the payloads' bytes, added up as they are laid out
  unsigned lost = 0;     // datagrams the socket did not take (sendDatagrams counts them)
  unsigned refused = 0;  // of those, refused because WireGuard's port had refused an earlier one

  // The messages of the runs (sendDatagrams lays them out): each is one run, whose datagrams
  // are its iovecs, one each; a run of two or more carries its segment size in control. The
  // batch is borrowed per send, so this room costs an idle tunnel nothing.
  mmsghdr runs[kBatch];
  static constexpr size_t kControl = CMSG_SPACE(sizeof(uint16_t));
  alignas(cmsghdr) uint8_t control[kBatch / 2][kControl];  // only runs of two or more have one

  // Adds a payload bound for to (null: the connected peer). There must be room.
  void add(std::span<const uint8_t> payload, const boost::asio::ip::udp::endpoint* to);
  // Lays out runs from msgs; how many messages they are.
  unsigned layOutRuns();
};

// A sink of framesToDatagrams: ready() is false while datagrams have nowhere to go yet (they are
// dropped then); to() is where they go (null: the connected peer), valid until the next ready();
// send(batch) sends a batch of datagrams (sendDatagrams on a socket); keepalives(n) answers n
// keepalive frames read.
template <class S>
concept DatagramSink = requires(S& s, DatagramBatch& batch) {
  { s.ready() } -> std::same_as<bool>;
  { s.to() } -> std::convertible_to<const boost::asio::ip::udp::endpoint*>;
  { s.send(batch) } -> std::same_as<boost::asio::awaitable<void>>;
  { s.keepalives(1u) } -> std::same_as<boost::asio::awaitable<error_code>>;
};

// Frames from a FrameReader to datagrams until reading a frame fails; gives that failure. Each
// frame must be whole readLimit after its read began. Whole frames that the reader already holds
// leave together as one batch, straight from where they were read.
template <class Reader, DatagramSink Sink>
boost::asio::awaitable<error_code> framesToDatagrams(Reader& reader, Sink& sink,
                                                     Duration readLimit) {
  const auto& ex = reader.watch().executor();
  Fairness fairness;
  for (;;) {
    if (fairness.due()) co_await boost::asio::post(ex, boost::asio::use_awaitable);

    auto bytes = reader.held();
    const bool ready = sink.ready();
    size_t used = 0;
    unsigned datagrams = 0, keepalives = 0;
    Borrowed<DatagramBatch> batch;
    while (datagrams < kBatch && keepalives < kBatch) {
      auto split = splitFirstFrame(bytes.subspan(used));
      if (split.status != FrameSplit::kFrame) break;
      if (split.payload.empty()) {
        ++keepalives;
      } else {
        ++datagrams;
        if (ready) {
          if (!batch) batch = Borrowed<DatagramBatch>::take();
          batch->add(split.payload, sink.to());
        }
      }
      used = bytes.size() - split.rest.size();
    }
    if (used > 0) {
      if (batch) co_await sink.send(*batch);
      batch.giveBack();
      reader.consume(used);
      if (keepalives > 0)
        if (auto ec = co_await sink.keepalives(keepalives)) co_return ec;
      continue;
    }

    // No whole frame held: read until the first one is, then send from there as above.
    if (auto ec = co_await reader.readWholeFrame(readLimit)) co_return ec;
  }
}

inline void DatagramBatch::add(std::span<const uint8_t> payload,
                               const boost::asio::ip::udp::endpoint* to) {
  iovs[count] = {const_cast<uint8_t*>(payload.data()), payload.size()};
  bytes += payload.size();
  msgs[count] = {};
  msgs[count].msg_hdr.msg_iov = &iovs[count];
  msgs[count].msg_hdr.msg_iovlen = 1;
  if (to) {
    msgs[count].msg_hdr.msg_name = const_cast<sockaddr*>(to->data());
    msgs[count].msg_hdr.msg_namelen = socklen_t(to->size());
  }
  ++count;
}

// Sends the batch with as few system calls and messages as the socket allows: runs as one
// message each where the socket takes them (segmentation), else one message per datagram. A
// full socket is waited on until it has room, or until the watched stream closes: a full UDP
// socket must not hold a tunnel up once its stream has closed. A datagram refused otherwise is
// lost, as on any UDP path; lost and refused count datagrams, whatever message carried them.
// Runs on the stream's strand.
boost::asio::awaitable<void> sendDatagrams(boost::asio::ip::udp::socket& udp, DatagramBatch& batch,
                                           StreamWatch& watch, UdpSegmentation& segmentation);

// From datagrams to frames, through the entrance.

// Room for one recvmmsg of up to kBatch datagrams, each received straight behind room for its
// frame header, so that the frames leave in one gather write with no copy. A datagram of up to
// kInline bytes lands whole in its slot; a larger one goes on in an overflow room of its own,
// whose pages are touched only then. The senders' addresses are asked for only on an
// unconnected socket. The first datagram, which waited longest, brings its arrival time when the
// socket was asked for it (watchEntrance): a round is judged by it, and a time for each datagram
// would cost the kernel a copy per datagram that nothing reads.
struct DatagramArea {
  static constexpr size_t kSlot = 2048;
  static constexpr size_t kInline = kSlot - kHeaderSize;
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch][2];
  boost::asio::const_buffer frames[2 * kBatch];  // the frames received, as the write takes them
  sockaddr_in6 senders[kBatch];                  // room for an IPv4 or an IPv6 sender
  static constexpr size_t kControl = CMSG_SPACE(sizeof(timespec));
  alignas(cmsghdr) uint8_t control[kControl];  // the first datagram's arrival time
  alignas(4096) uint8_t slots[kBatch][kSlot];
  uint8_t overflow[kBatch][kMaxDatagram - kInline];

  // Receives what is ready, without waiting, in one system call: how many datagrams, or -1
  // with ec set.
  int receive(boost::asio::ip::udp::socket& udp, bool withSenders, error_code& ec);
  // The sender of datagram i; the area must have been received withSenders.
  boost::asio::ip::udp::endpoint sender(unsigned i) const;
  // Whether datagram i came whole: a cut one must not be framed with the length it has here.
  bool whole(unsigned i) const { return !(msgs[i].msg_hdr.msg_flags & MSG_TRUNC); }
  // When the first datagram reached the socket, by the kernel's real-time clock; zero when it
  // gave none.
  Duration firstArrival() const;
};

// Has the kernel stamp each datagram's arrival on udp (a receive collects the first one's), and
// keeps its receive buffer small enough that a queue stands where the entrance's queue rule sees
// it rather than in the kernel.
void watchEntrance(boost::asio::ip::udp::socket& udp);

// The queue rule's view of one receive: the datagrams taken together leave together, so each
// is judged by the wait of the oldest among them (what the receive found waiting) plus the wait
// ahead of them beyond the entrance, and by what waits beside it there and beyond. Bulk shares
// the queue when a datagram of the round is larger than a small one or more than one waits
// beyond.
struct EntranceRound {
  Duration sojourn{0};
  QueueRule::Time now{0};
  size_t bytes = 0;
  bool bulk = false;
  static EntranceRound of(const DatagramArea& area, unsigned got, const QueueBeyond& beyond);
};

// The source of a queue beyond that has none to tell.
struct NoQueueBeyond {
  QueueBeyond operator()() const { return {}; }
};

struct ReceivedDatagrams {
  error_code ec;         // would_block when fewer than a full batch were ready
  size_t buffers = 0;    // frames[0, buffers) of the area hold the frames received
  unsigned frames = 0;   // how many frames they are
  size_t bytes = 0;      // and their payloads' bytes
  unsigned dropped = 0;  // datagrams the queue rule dropped at the entrance
};

// The accept of a connected socket: its one peer sends every datagram, and no sender is asked
// for.
struct FromConnectedPeer {};

// A source of datagramsToFrames. write takes the frames received as a gather list (got tells how
// many and their payloads' bytes) and gives false to end; keepGoing decides after a receive
// failure other than an empty socket or a refusal; refused counts each refusal the socket
// reports, dropped the datagrams that the queue rule dropped; beyond tells the queue past the
// entrance that the datagrams will wait in too (on the client, the one its connection keeps at
// the uplink's bottleneck; on the hub, what the web server in front holds), so that the rule
// sees a queue that stands there rather than at the entrance. A source on an unconnected socket
// picks its senders (kPicksSenders): accept(sender, n) decides per non-empty datagram whether it
// is framed; on a connected socket every datagram but an empty one is.
template <class S>
concept PicksSenders = requires(S& s, const boost::asio::ip::udp::endpoint& e) {
  { s.accept(e, size_t{}) } -> std::same_as<bool>;
};
template <class S>
concept DatagramSource = requires(S& s, std::span<const boost::asio::const_buffer> frames,
                                  const ReceivedDatagrams& got, const error_code& ec) {
  { s.write(frames, got) } -> std::same_as<boost::asio::awaitable<bool>>;
  { s.keepGoing(ec) } -> std::same_as<bool>;
  s.refused();
  s.dropped(1u);
  { s.beyond() } -> std::same_as<QueueBeyond>;
  { S::kPicksSenders } -> std::convertible_to<bool>;
  requires !S::kPicksSenders || PicksSenders<S>;
};

// Receives what is ready at the entrance and frames it (below, after the loop that runs it).
template <class Accept = FromConnectedPeer, class Beyond = NoQueueBeyond>
ReceivedDatagrams receiveDatagrams(boost::asio::ip::udp::socket& udp, DatagramArea& area,
                                   Accept&& accept = {}, QueueRule* rule = nullptr,
                                   Beyond&& beyond = {});

// Datagrams from udp to frames until the source says stop. Whatever is ready leaves as one batch
// of whole frames in one write (full TLS records on the client instead of one per datagram). The
// room the batch is received into is borrowed from the I/O thread for that batch only.
//
// The socket is the tunnel's entrance: a datagram that the queue rule drops is dropped here, as
// a router drops it, never once its frame is on the stream.
template <DatagramSource Source>
boost::asio::awaitable<void> datagramsToFrames(boost::asio::ip::udp::socket& udp, Source& source) {
  watchEntrance(udp);
  QueueRule rule;
  Fairness fairness;
  for (;;) {
    if (fairness.due()) co_await boost::asio::post(udp.get_executor(), boost::asio::use_awaitable);
    error_code ec;
    {
      auto area = Borrowed<DatagramArea>::take();
      auto beyond = [&] { return source.beyond(); };
      ReceivedDatagrams got;
      if constexpr (Source::kPicksSenders)
        got = receiveDatagrams(
            udp, *area,
            [&](const boost::asio::ip::udp::endpoint& sender, size_t n) {
              return source.accept(sender, n);
            },
            &rule, beyond);
      else
        got = receiveDatagrams(udp, *area, FromConnectedPeer{}, &rule, beyond);
      if (got.dropped > 0) source.dropped(got.dropped);
      if (got.buffers > 0 &&
          !co_await source.write(
              std::span<const boost::asio::const_buffer>(area->frames, got.buffers), got))
        co_return;
      ec = got.ec;
    }
    if (!ec) continue;
    if (wouldBlock(ec)) {
      auto [wec] = co_await udp.async_wait(boost::asio::ip::udp::socket::wait_read, useTuple);
      if (wec && !source.keepGoing(wec)) co_return;
      continue;
    }
    // An earlier datagram found no listener at its port; the socket stays usable.
    if (ec == boost::asio::error::connection_refused) {
      source.refused();
      continue;
    }
    if (!source.keepGoing(ec)) co_return;
  }
}

// Receives what is ready, without waiting, in one system call, and frames the datagrams in the
// order received. An empty datagram is never framed: it would read as a keepalive frame. On an
// unconnected socket, accept(sender, n) decides per non-empty datagram whether it is framed.
// With a rule, each datagram accepted is judged by it and may be dropped here, before it is
// framed; beyond() tells the queue they will still wait in past the entrance, and is asked only
// when the receive brought datagrams.
template <class Accept, class Beyond>
ReceivedDatagrams receiveDatagrams(boost::asio::ip::udp::socket& udp, DatagramArea& area,
                                   Accept&& accept, QueueRule* rule, Beyond&& beyond) {
  constexpr bool kWithSenders = !std::is_same_v<std::remove_cvref_t<Accept>, FromConnectedPeer>;
  constexpr size_t kInline = DatagramArea::kInline;
  ReceivedDatagrams r;
  int got = area.receive(udp, kWithSenders, r.ec);
  EntranceRound round;
  if (rule) {
    if (got > 0)
      round = EntranceRound::of(area, unsigned(got), beyond());
    else if (got == 0 || wouldBlock(r.ec))
      rule->empty();
  }
  for (int i = 0; i < got; ++i) {
    size_t n = area.msgs[i].msg_len;
    if (n == 0 || !area.whole(unsigned(i))) continue;
    if constexpr (kWithSenders)
      if (!accept(area.sender(unsigned(i)), n)) continue;
    // The round's datagrams leave together: each is judged with all the others as waiting
    // beside it, so a lone datagram never counts as a standing queue.
    if (rule &&
        rule->drop(round.sojourn, round.now, round.bytes - n, QueueRule::spares(n, round.bulk))) {
      ++r.dropped;
      continue;
    }
    encodeHeader(n, area.slots[i]);
    ++r.frames;
    r.bytes += n;
    if (n <= kInline) {
      area.frames[r.buffers++] = boost::asio::buffer(area.slots[i], kHeaderSize + n);
    } else {
      area.frames[r.buffers++] = boost::asio::buffer(area.slots[i]);
      area.frames[r.buffers++] = boost::asio::buffer(area.overflow[i], n - kInline);
    }
  }
  if (got >= 0 && unsigned(got) < kBatch) r.ec = boost::asio::error::would_block;
  return r;
}

}  // namespace vell
