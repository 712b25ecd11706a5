/*
 * Tears down either transport in one order: TLS exchange if there is one, TCP, then held bytes.
 */
#include "client/buffered_conn.hpp"

#include "net/await.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vell {

namespace net = boost::asio;

net::awaitable<void> bufferedConn::close(std::chrono::steady_clock::duration bound) {
  using namespace net::experimental::awaitable_operators;
  // A second call finds the socket closed and skips the exchange.
  if (auto* tls = std::get_if<OverTls>(&conn_); tls && socket().is_open()) {
    net::steady_timer timer(get_executor(), bound);
    // Whichever finishes first cancels the other.
    co_await (tls->next_layer().shutdown() || timer.async_wait(useTuple));
  }
  boost::system::error_code ignored;
  socket().shutdown(net::socket_base::shutdown_both, ignored);
  socket().close(ignored);
  // Otherwise buffered() would still count bytes and read_some would serve them after the close.
  std::visit([](auto& c) { c.buffer().clear(); }, conn_);
}

}  // namespace vell
