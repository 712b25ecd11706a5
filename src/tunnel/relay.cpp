/*
 * Makes the system calls that carry datagrams in batches. A batch is filled by add and sent by
 * sendDatagrams on the stream's strand; receive fills an area whose slots leave room for frame
 * headers, and sender then reads the addresses it left there.
 */
#include "tunnel/relay.hpp"

#include "net/await.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vell {

namespace net = boost::asio;

using net::ip::udp;

// Keeps only pointers, so the payload and the endpoint must stay in place until the batch is sent.
void DatagramBatch::add(std::span<const uint8_t> payload, const udp::endpoint* to) {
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

net::awaitable<void> sendDatagrams(udp::socket& udp, DatagramBatch& batch, StreamWatch& watch) {
  using namespace net::experimental::awaitable_operators;
  for (unsigned sent = 0; sent < batch.count;) {
    int r = ::sendmmsg(udp.native_handle(), batch.msgs + sent, batch.count - sent, MSG_DONTWAIT);
    if (r > 0) {
      sent += unsigned(r);
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const DoneSignal& closed = watch.closedSignal();
      auto woke = co_await (udp.async_wait(udp::socket::wait_write, useTuple) || closed.wait());
      // The stream closed first or the wait failed: what is unsent is dropped without being
      // counted as lost.
      if (woke.index() != 0 || std::get<0>(std::get<0>(woke))) co_return;
    } else {
      // That datagram is lost, as on any UDP path; the relay goes on.
      if (r < 0 && errno == ECONNREFUSED) ++batch.refused;
      // The error belongs to the first unsent datagram, so just that one is skipped: if 2 of 5
      // went out, the third is lost and the fourth comes next.
      ++batch.lost;
      ++sent;
    }
  }
}

int DatagramArea::receive(udp::socket& udp, bool withSenders, error_code& ec) {
  for (unsigned i = 0; i < kBatch; ++i) {
    iovs[i][0] = {slots[i] + kHeaderSize, kInline};
    // A datagram of 3000 bytes puts 2046 in its slot and 954 here.
    iovs[i][1] = {overflow[i], sizeof overflow[i]};
    msgs[i].msg_hdr = {};
    msgs[i].msg_hdr.msg_iov = iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 2;
    if (withSenders) {
      msgs[i].msg_hdr.msg_name = &senders[i];
      msgs[i].msg_hdr.msg_namelen = sizeof senders[i];
    }
  }
  int got = ::recvmmsg(udp.native_handle(), msgs, kBatch, MSG_DONTWAIT, nullptr);
  if (got < 0) ec = error_code(errno, net::error::get_system_category());
  return got;
}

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
