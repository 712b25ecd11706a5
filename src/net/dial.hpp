#pragma once
// The one TCP dialer: resolve (net/resolve.hpp), connect, and the options of a connection that
// carries a tunnel.
#include "base/error.hpp"
#include "net/stop.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <string>
#include <vector>

namespace vell {

// What a caller decides around a dial: how the name is looked up, and what is done to each
// socket before it connects (binding it to an interface). Both run on the dial's executor.
struct DialHooks {
  // Absent: resolveTCP.
  std::function<boost::asio::awaitable<ErrorOr<std::vector<boost::asio::ip::tcp::endpoint>>>(
      const Context& attempt, const std::string& host, const std::string& port)>
      resolve;
  // Called with each socket, opened and not yet connected, and the address it will connect to.
  std::function<void(boost::asio::ip::tcp::socket&, const boost::asio::ip::tcp::endpoint&)>
      beforeConnect;
};

// Binds an opened socket to one interface (SO_BINDTOIFINDEX): it then leaves by that interface,
// whatever routes point elsewhere. Needs no privilege on a socket not bound yet (Linux 5.7).
Error bindToInterface(boost::asio::ip::tcp::socket& s, int ifindex);

// Connects to host:port under the attempt context, trying the addresses in turn; the socket
// lives on ex. The error is the cause alone, for the caller to name the peer: once the attempt
// has ended, its own error (the stop or the time limit), else the platform's (the last
// address's). After an error nothing is left open.
boost::asio::awaitable<ErrorOr<boost::asio::ip::tcp::socket>> dialTCP(
    const Context& attempt, boost::asio::any_io_executor ex, const std::string& host,
    const std::string& port, const DialHooks& hooks = {});

}  // namespace vell
