#pragma once
// The one TCP dialer: resolve (net/resolve.hpp), connect, and the options of a connection that
// carries a tunnel.
#include "base/error.hpp"
#include "net/stop.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace vell {

// Connects to host:port under the attempt context; the socket lives on ex. The error is the
// cause alone, for the caller to name the peer: once the attempt has ended, its own error (the
// stop or the time limit), else the platform's. After an error nothing is left open.
boost::asio::awaitable<ErrorOr<boost::asio::ip::tcp::socket>> dialTCP(
    const Context& attempt, boost::asio::any_io_executor ex, const std::string& host,
    const std::string& port);

}  // namespace vell
