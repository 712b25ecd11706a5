#include "tunnel/relay.hpp"

#include "net/await.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace vell {

namespace net = boost::asio;

using net::ip::udp;

// From frames to datagrams.

net::awaitable<void> sendDatagrams(udp::socket& udp, DatagramBatch& batch, StreamWatch& watch) {
  using namespace net::experimental::awaitable_operators;
  for (unsigned sent = 0; sent < batch.count;) {
    int r = ::sendmmsg(udp.native_handle(), batch.msgs + sent, batch.count - sent, MSG_DONTWAIT);
    if (r > 0) {
      sent += unsigned(r);
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const DoneSignal& closed = watch.closedSignal();
      auto woke = co_await (udp.async_wait(udp::socket::wait_write, useTuple) || closed.wait());
      if (woke.index() != 0 || std::get<0>(std::get<0>(woke))) co_return;
    } else {
      // That datagram is lost, as on any UDP path; the relay goes on.
      if (r < 0 && errno == ECONNREFUSED) ++batch.refused;
      ++batch.lost;
      ++sent;
    }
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
  size_t n = std::min<size_t>(msgs[i].msg_hdr.msg_namelen, sizeof senders[i]);
  std::memcpy(e.data(), &senders[i], n);
  e.resize(n);
  return e;
}

}  // namespace vell
