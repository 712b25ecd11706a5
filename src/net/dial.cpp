/*
 * Resolves a name and connects to one of its endpoints, racing each step against the end of the
 * attempt. Each race is given a callback that aborts its operation, and each outcome is checked
 * against the attempt again before the next step.
 */
#include "net/dial.hpp"

#include "net/await.hpp"
#include "net/tcp_options.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vell {

namespace net = boost::asio;

using net::ip::tcp;

net::awaitable<ErrorOr<tcp::socket>> dialTCP(const Context& attempt, net::any_io_executor ex,
                                             const std::string& host, const std::string& port) {
  // Once the attempt has ended its own error wins, so an operation cut short by it is not reported
  // as a bare operation_aborted.
  auto cause = [&](error_code ec) { return attempt.done() ? Error(attempt.err()) : Error(ec); };

  // The resolver takes no per-operation cancellation: the attempt's end cancels it outright.
  tcp::resolver resolver(ex);
  auto cancelResolve = [&resolver] { resolver.cancel(); };
  auto resolved =
      co_await untilDone(attempt, resolver.async_resolve(host, port, useTuple), cancelResolve);
  if (!resolved) co_return cause(net::error::operation_aborted);
  auto [rec, endpoints] = std::move(*resolved);
  // The attempt may end just as the lookup succeeds; that counts as failure too, so no connection
  // is started.
  if (rec || attempt.done()) co_return cause(rec ? rec : net::error::operation_aborted);

  tcp::socket socket(ex);
  auto closeSocket = [&socket] {
    error_code ignored;
    socket.close(ignored);
  };
  auto connected =
      co_await untilDone(attempt, net::async_connect(socket, endpoints, useTuple), closeSocket);
  error_code cec = connected ? std::get<0>(*connected) : net::error::operation_aborted;
  if (cec || attempt.done()) {
    closeSocket();
    co_return cause(cec ? cec : net::error::operation_aborted);
  }
  setTunnelSocketOptions(socket);
  co_return std::move(socket);
}

}  // namespace vell
