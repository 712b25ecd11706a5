#include "client/hub_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vell {

HubStream::HubStream(bufferedConn conn, std::shared_ptr<net::ssl::context> tls)
    : TunnelStream(conn.get_executor()), ctx_(std::move(tls)), tls_(std::move(conn), *ctx_) {}

net::awaitable<error_code> HubStream::handshake() {
  ++pending_;
  auto [ec] = co_await tls_.async_handshake(net::ssl::stream_base::client,
                                            net::as_tuple(net::use_awaitable));
  --pending_;
  if (!ec && !interrupted_) handshakeDone_ = true;
  co_return ec;
}

net::awaitable<TunnelStream::Result> HubStream::doReadSome(net::mutable_buffer b) {
  ++pending_;
  auto [ec, n] = co_await tls_.async_read_some(b, net::as_tuple(net::use_awaitable));
  --pending_;
  co_return Result{ec, n};
}

net::awaitable<error_code> HubStream::doWriteAll(Gather b) {
  // Asio's TLS stream makes one record per buffer, and a frame must leave in one record. Frames
  // on the data path come as one buffer already (batches, or a lone keepalive header); only a
  // single datagram written with its header is joined here, the one copy it needs.
  std::vector<uint8_t> joined;
  net::const_buffer one = b[0];
  if (b[1].size() > 0) {
    joined.resize(net::buffer_size(b));
    net::buffer_copy(net::buffer(joined), b);
    one = net::buffer(joined);
  }
  ++pending_;
  auto [ec, n] = co_await net::async_write(tls_, one, net::as_tuple(net::use_awaitable));
  --pending_;
  co_return ec;
}

error_code HubStream::mapError(error_code ec) const {
  if (ec == net::ssl::error::stream_truncated) return errc::eof;
  return TunnelStream::mapError(ec);
}

void HubStream::closeSocket() {
  error_code ignored;
  tls_.next_layer().socket().close(ignored);
}

void HubStream::doClose() {
  if (!handshakeDone_ || pending_ > 0 || interrupted_) {
    interrupted_ = true;
    closeSocket();
    return;
  }
  auto self = std::static_pointer_cast<HubStream>(shared_from_this());
  net::co_spawn(executor(), self->shutdownThenClose(), [self](std::exception_ptr e) {
    // Nothing in the shutdown throws; if it ever does, the connection must still go.
    self->closeSocket();
    rethrowIfAny(e);
  });
}

// Sends the close alert and waits a little for the hub's, then closes the connection beneath.
net::awaitable<void> HubStream::shutdownThenClose() {
  auto self = std::static_pointer_cast<HubStream>(shared_from_this());
  net::steady_timer limit(executor(), kShutdownLimit);
  limit.async_wait([self](error_code ec) {
    if (!ec) self->closeSocket();
  });
  co_await tls_.async_shutdown(net::as_tuple(net::use_awaitable));
  limit.cancel();
  // Through an https proxy this also sends the proxy its own close alert.
  co_await tls_.next_layer().close();
}

}  // namespace vell
