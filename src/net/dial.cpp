#include "net/dial.hpp"

#include "net/await.hpp"
#include "net/resolve.hpp"
#include "net/tcp_options.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <cerrno>

namespace vell {

namespace net = boost::asio;

using net::ip::tcp;

Error bindToInterface(tcp::socket& s, int ifindex) {
  if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_BINDTOIFINDEX, &ifindex, sizeof ifindex) == 0)
    return Error();
  return Error(error_code(errno, boost::system::system_category()));
}

net::awaitable<ErrorOr<tcp::socket>> dialTCP(const Context& attempt, net::any_io_executor ex,
                                             const std::string& host, const std::string& port,
                                             const DialHooks& hooks) {
  auto cause = [&](error_code ec) { return attempt.done() ? Error(attempt.err()) : Error(ec); };

  // GCC 12 mishandles a conditional expression around co_await: one branch each.
  ErrorOr<std::vector<tcp::endpoint>> endpoints = Error();
  if (hooks.resolve)
    endpoints = co_await hooks.resolve(attempt, host, port);
  else
    endpoints = co_await resolveTCP(attempt, ex, host, port);
  if (!endpoints) co_return attempt.done() ? Error(attempt.err()) : endpoints.error();
  if (attempt.done()) co_return Error(attempt.err());

  // One socket per address, as Asio's range connect does, so that each can be prepared before
  // it connects.
  error_code last = net::error::not_found;
  for (const tcp::endpoint& to : *endpoints) {
    tcp::socket socket(ex);
    auto closeSocket = [&socket] {
      error_code ignored;
      socket.close(ignored);
    };
    if (socket.open(to.protocol(), last); last) continue;
    if (hooks.beforeConnect) hooks.beforeConnect(socket, to);
    auto connected = co_await untilDone(attempt, socket.async_connect(to, useTuple), closeSocket);
    last = connected ? std::get<0>(*connected) : net::error::operation_aborted;
    if (!last && !attempt.done()) {
      setTunnelSocketOptions(socket);
      co_return std::move(socket);
    }
    closeSocket();
    if (attempt.done()) break;
  }
  co_return cause(last ? last : net::error::operation_aborted);
}

}  // namespace vell
