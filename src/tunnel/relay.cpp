#include "tunnel/relay.hpp"

#include "net/await.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <netinet/udp.h>

namespace vell {

namespace net = boost::asio;

using net::ip::udp;

// From frames to datagrams.

namespace {

bool sameDestination(const msghdr& a, const msghdr& b) {
  return a.msg_name == b.msg_name || (a.msg_name && b.msg_name && a.msg_namelen == b.msg_namelen &&
                                      std::memcmp(a.msg_name, b.msg_name, a.msg_namelen) == 0);
}

// Whether the kernel takes a segment size on udp: a kernel older than segmentation would not
// refuse the control message but send the run as one datagram, so it is asked first.
bool takesSegments(udp::socket& udp) {
  int size = 0;
  socklen_t len = sizeof size;
  return ::getsockopt(udp.native_handle(), SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
}

// The socket's pending error, cleared.
int takeError(udp::socket& udp) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(udp.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return 0;
  return err;
}

// The failures of a run that say the socket or its path cannot segment (or not this run); its
// datagrams may still go one by one.
bool refusesSegments(int err) {
  return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP || err == EMSGSIZE;
}

}  // namespace

unsigned DatagramBatch::layOutRuns() {
  unsigned n = 0, controls = 0;
  for (unsigned i = 0; i < count;) {
    const size_t size = iovs[i].iov_len;
    size_t total = size;
    unsigned k = 1;
    if (size > 0)
      while (i + k < count && k < kMaxSegments && iovs[i + k].iov_len <= size &&
             total + iovs[i + k].iov_len <= kMaxRunBytes &&
             sameDestination(msgs[i].msg_hdr, msgs[i + k].msg_hdr)) {
        total += iovs[i + k].iov_len;
        // Only the last segment may be shorter: the kernel cuts at the segment size.
        if (iovs[i + k++].iov_len < size) break;
      }
    runs[n] = msgs[i];
    runs[n].msg_hdr.msg_iovlen = k;
    if (k > 1) {
      msghdr& h = runs[n].msg_hdr;
      h.msg_control = control[controls++];
      h.msg_controllen = kControl;
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t segment = uint16_t(size);
      std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    }
    ++n;
    i += k;
  }
  return n;
}

net::awaitable<void> sendDatagrams(udp::socket& udp, DatagramBatch& batch, StreamWatch& watch,
                                   UdpSegmentation& segmentation) {
  using namespace net::experimental::awaitable_operators;
  if (segmentation.state() == UdpSegmentation::kUntried)
    segmentation.set(takesSegments(udp) ? UdpSegmentation::kTaken : UdpSegmentation::kRefused);
  // Each message carries msg_iovlen datagrams: one each in msgs, a run each in runs.
  const bool inRuns = segmentation.state() == UdpSegmentation::kTaken;
  mmsghdr* msgs = inRuns ? batch.runs : batch.msgs;
  unsigned count = inRuns ? batch.layOutRuns() : batch.count;
  unsigned next = 0;      // the next message to send
  unsigned datagram = 0;  // its first datagram
  while (next < count) {
    int r = ::sendmmsg(udp.native_handle(), msgs + next, count - next, MSG_DONTWAIT);
    int err = r < 0 ? errno : 0;
    if (r > 0) {
      for (; r > 0; --r) datagram += unsigned(msgs[next++].msg_hdr.msg_iovlen);
      // Some kernels leave the failure that stopped a call short, the next message's, as the
      // socket's error, where it would fail the message after that one as well.
      if (next == count || (err = takeError(udp)) == 0) continue;
    } else if (err == EAGAIN || err == EWOULDBLOCK) {
      const DoneSignal& closed = watch.closedSignal();
      auto woke = co_await (udp.async_wait(udp::socket::wait_write, useTuple) || closed.wait());
      if (woke.index() != 0 || std::get<0>(std::get<0>(woke))) co_return;
      continue;
    }
    const unsigned datagrams = unsigned(msgs[next].msg_hdr.msg_iovlen);
    if (datagrams > 1 && refusesSegments(err)) {
      // This run and the rest go one datagram per message, as they were laid out.
      segmentation.set(UdpSegmentation::kRefused);
      msgs = batch.msgs;
      count = batch.count;
      next = datagram;
      continue;
    }
    // Those datagrams are lost, as on any UDP path; the relay goes on.
    if (err == ECONNREFUSED) batch.refused += datagrams;
    batch.lost += datagrams;
    datagram += datagrams;
    ++next;
  }
}

// From datagrams to frames, through the entrance.

void watchEntrance(udp::socket& udp) {
  int on = 1;
  ::setsockopt(udp.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  int bytes = QueueRule::kEntranceBuffer;
  ::setsockopt(udp.native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

int DatagramArea::receive(udp::socket& udp, bool withSenders, error_code& ec) {
  for (unsigned i = 0; i < kBatch; ++i) {
    iovs[i][0] = {slots[i] + kHeaderSize, kInline};
    iovs[i][1] = {overflow[i], sizeof overflow[i]};
    msgs[i].msg_hdr = {};
    msgs[i].msg_hdr.msg_iov = iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 2;
    if (withSenders) {
      msgs[i].msg_hdr.msg_name = &senders[i];
      msgs[i].msg_hdr.msg_namelen = sizeof senders[i];
    }
  }
  msgs[0].msg_hdr.msg_control = control;
  msgs[0].msg_hdr.msg_controllen = kControl;
  int got = ::recvmmsg(udp.native_handle(), msgs, kBatch, MSG_DONTWAIT, nullptr);
  if (got < 0) ec = error_code(errno, net::error::get_system_category());
  return got;
}

namespace {

// The time by clock, as time since its epoch.
Duration clockNow(clockid_t clock);

}  // namespace

EntranceRound EntranceRound::of(const DatagramArea& area, unsigned got, const QueueBeyond& beyond) {
  EntranceRound r;
  r.sojourn = beyond.delay;
  r.bytes = beyond.bytes;
  r.now = clockNow(CLOCK_MONOTONIC);
  // The kernel stamps arrivals by the real-time clock; a step of that clock shows as one odd
  // round, which the rule's interval absorbs.
  if (Duration at = area.firstArrival(); at > Duration{0})
    r.sojourn += std::max(Duration{0}, clockNow(CLOCK_REALTIME) - at);
  r.bulk = beyond.bytes > QueueRule::kMaxPacket;
  for (unsigned i = 0; i < got; ++i) {
    r.bytes += area.msgs[i].msg_len;
    r.bulk = r.bulk || area.msgs[i].msg_len > QueueRule::kSmallDatagram;
  }
  return r;
}

Duration DatagramArea::firstArrival() const {
  // Copied out: the kernel's control data need not be aligned for a timespec.
  msghdr h = msgs[0].msg_hdr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec ts;
    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
  return Duration{0};
}

namespace {

Duration clockNow(clockid_t clock) {
  timespec ts;
  ::clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

udp::endpoint DatagramArea::sender(unsigned i) const {
  // The endpoint's storage holds either family; copied as the kernel wrote it, no lookup.
  udp::endpoint e;
  // The kernel may report an address longer than the room it was given, so the copy is capped.
  size_t n = std::min<size_t>(msgs[i].msg_hdr.msg_namelen, sizeof senders[i]);
  std::memcpy(e.data(), &senders[i], n);
  e.resize(n);
  return e;
}

}  // namespace vell
