#pragma once
// Name resolution that answers the stop: numeric hosts as getaddrinfo parses them, names through
// c-ares on the caller's executor, so that the end of an attempt ends a look-up at once.
#include "base/error.hpp"
#include "net/stop.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

namespace vell {

// The addresses of host:port for a TCP connection, both families in the order getaddrinfo gives
// (RFC 6724), /etc/hosts before DNS, with the same error codes as Asio's resolver (host_not_found,
// host_not_found_try_again, ...). A numeric host, or none, sends no query. Runs on ex, the
// caller's strand, with no thread of its own; once the attempt has ended it returns at once with
// operation_aborted, leaving nothing open. The environment variable VELL_DNS_SERVERS
// ("127.0.0.1:5353,...") replaces the system's name servers, for tests only.
boost::asio::awaitable<ErrorOr<std::vector<boost::asio::ip::tcp::endpoint>>> resolveTCP(
    const Context& attempt, boost::asio::any_io_executor ex, const std::string& host,
    const std::string& port);

}  // namespace vell
