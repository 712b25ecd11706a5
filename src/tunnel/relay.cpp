#include "tunnel/relay.hpp"

#include "net/await.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cerrno>

namespace vell {

using net::ip::udp;

void DatagramBatch::add(std::span<const uint8_t> payload, const udp::endpoint* to) {
  iovs[count] = {const_cast<uint8_t*>(payload.data()), payload.size()};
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
      if (woke.index() != 0 || std::get<0>(std::get<0>(woke))) co_return;
    } else {
      ++sent;  // that datagram is lost, as on any UDP path; the relay goes on
    }
  }
}

ReceivedDatagrams receiveDatagrams(udp::socket& udp, DatagramArea& area) {
  constexpr size_t kInline = DatagramArea::kInline;
  for (unsigned i = 0; i < kBatch; ++i) {
    area.iovs[i][0] = {area.slots[i] + kHeaderSize, kInline};
    area.iovs[i][1] = {area.overflow[i], sizeof area.overflow[i]};
    area.msgs[i].msg_hdr = {};
    area.msgs[i].msg_hdr.msg_iov = area.iovs[i];
    area.msgs[i].msg_hdr.msg_iovlen = 2;
  }
  ReceivedDatagrams r;
  int got = ::recvmmsg(udp.native_handle(), area.msgs, kBatch, MSG_DONTWAIT, nullptr);
  if (got < 0) {
    r.ec = error_code(errno, net::error::get_system_category());
    return r;
  }
  for (int i = 0; i < got; ++i) {
    size_t n = area.msgs[i].msg_len;
    if (n == 0) continue;
    encodeHeader(n, area.slots[i]);
    if (n <= kInline) {
      area.frames[r.buffers++] = net::buffer(area.slots[i], kHeaderSize + n);
    } else {
      area.frames[r.buffers++] = net::buffer(area.slots[i]);
      area.frames[r.buffers++] = net::buffer(area.overflow[i], n - kInline);
    }
  }
  if (unsigned(got) < kBatch) r.ec = net::error::would_block;
  return r;
}

}  // namespace vell
