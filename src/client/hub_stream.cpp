#include "client/hub_stream.hpp"

#include "net/await.hpp"
#include "tunnel/frame.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vell {

namespace net = boost::asio;

HubStream::HubStream(bufferedConn conn, std::shared_ptr<net::ssl::context> tls, size_t reserve)
    : ctx_(std::move(tls)),
      link_(Tls(std::move(conn), *ctx_), reserve, {}, &StreamWatch::Clock::now,
            [this] { closeTransport(); }) {}

net::awaitable<error_code> HubStream::handshake() {
  handshaking_ = true;
  error_code ec = co_await link_.next.handshake();
  handshaking_ = false;
  if (!ec && !interrupted_) handshakeDone_ = true;
  co_return ec;
}

void HubStream::closeSocket() {
  error_code ignored;
  link_.next.next_layer().socket().close(ignored);
}

void HubStream::closeTransport() {
  if (!handshakeDone_ || handshaking_ || link_.watch.pending() || interrupted_) {
    interrupted_ = true;
    closeSocket();
    return;
  }
  auto self = shared_from_this();
  net::co_spawn(link_.watch.executor(), self->shutdownThenClose(), [self](std::exception_ptr e) {
    // Nothing in the shutdown throws; if it ever does, the connection must still go.
    self->closeSocket();
    rethrowIfAny(e);
  });
}

// Sends the close alert and waits a little for the hub's, then closes the connection beneath.
net::awaitable<void> HubStream::shutdownThenClose() {
  auto self = shared_from_this();
  net::steady_timer limit(link_.watch.executor(), kShutdownLimit);
  limit.async_wait([self](error_code ec) {
    if (!ec) self->closeSocket();
  });
  co_await link_.next.shutdown();
  limit.cancel();
  // Through an https proxy this also sends the proxy its own close alert.
  co_await link_.next.next_layer().close();
}

}  // namespace vell
