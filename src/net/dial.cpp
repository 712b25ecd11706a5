#include "net/dial.hpp"

#include "net/await.hpp"
#include "net/tcp_options.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace vell {

using net::ip::tcp;

net::awaitable<std::pair<std::optional<tcp::socket>, Error>> dialTCP(const Context& attempt,
                                                                     net::any_io_executor ex,
                                                                     const std::string& host,
                                                                     const std::string& port) {
  using namespace net::experimental::awaitable_operators;
  using Result = std::pair<std::optional<tcp::socket>, Error>;
  auto cause = [&](error_code ec) {
    return Result{std::nullopt, attempt.done() ? Error(attempt.err()) : Error(ec)};
  };

  // The resolver takes no per-operation cancellation, so the attempt's end cancels it outright.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  auto watch = attempt.doneSignal().subscribe(
      [resolver, ex] { net::post(ex, [resolver] { resolver->cancel(); }); });
  auto [rec, endpoints] = co_await resolver->async_resolve(host, port, useTuple);
  watch.reset();
  if (rec || attempt.done()) co_return cause(rec ? rec : net::error::operation_aborted);

  tcp::socket socket(ex);
  auto r = co_await (net::async_connect(socket, endpoints, useTuple) || attempt.wait());
  error_code cec = r.index() == 1 ? net::error::operation_aborted : std::get<0>(std::get<0>(r));
  if (cec || attempt.done()) {
    error_code ignored;
    socket.close(ignored);
    co_return cause(cec ? cec : net::error::operation_aborted);
  }
  setTunnelSocketOptions(socket);
  co_return Result{std::move(socket), Error()};
}

}  // namespace vell
