#pragma once
// The one TCP dialer: resolve, connect, and the options of a connection that carries a tunnel.
#include "net/error.hpp"
#include "net/stop.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <utility>

namespace vell {

// Connects to host:port under the attempt context; the socket lives on ex. The error is the
// cause alone, for the caller to name the peer: once the attempt has ended, its own error (the
// stop or the time limit), else the platform's. After an error nothing is left open.
net::awaitable<std::pair<std::optional<net::ip::tcp::socket>, Error>> dialTCP(
    const Context& attempt, net::any_io_executor ex, const std::string& host,
    const std::string& port);

}  // namespace vell
