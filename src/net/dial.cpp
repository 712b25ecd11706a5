#include "net/dial.hpp"

#include "net/await.hpp"
#include "net/resolve.hpp"
#include "net/tcp_options.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vell {

namespace net = boost::asio;

using net::ip::tcp;

net::awaitable<ErrorOr<tcp::socket>> dialTCP(const Context& attempt, net::any_io_executor ex,
                                             const std::string& host, const std::string& port) {
  auto cause = [&](error_code ec) { return attempt.done() ? Error(attempt.err()) : Error(ec); };

  auto endpoints = co_await resolveTCP(attempt, ex, host, port);
  if (!endpoints) co_return attempt.done() ? Error(attempt.err()) : endpoints.error();
  if (attempt.done()) co_return Error(attempt.err());

  tcp::socket socket(ex);
  auto closeSocket = [&socket] {
    error_code ignored;
    socket.close(ignored);
  };
  auto connected =
      co_await untilDone(attempt, net::async_connect(socket, *endpoints, useTuple), closeSocket);
  error_code cec = connected ? std::get<0>(*connected) : net::error::operation_aborted;
  if (cec || attempt.done()) {
    closeSocket();
    co_return cause(cec ? cec : net::error::operation_aborted);
  }
  setTunnelSocketOptions(socket);
  co_return std::move(socket);
}

}  // namespace vell
