#pragma once
// What the hub reads from a request's headers: the tokens of Connection and Upgrade, and the
// client's addresses as the front names them.
#include "hub/http_service.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vell {

// True when token is one of the comma-separated elements of any value of the header name,
// compared without regard to case after trimming white space.
bool headerHasToken(const HttpRequest& request, std::string_view name, std::string_view token);

// The client's end of the front's connection, as the front names it: the address of
// X-Forwarded-For (one address, as the files in docs/ set it) and the port of X-Client-Port.
// Nothing unless both are there and well formed.
std::optional<boost::asio::ip::tcp::endpoint> frontPeer(const HttpRequest& request);

// The address named in the log lines: the front's X-Forwarded-For, whole, or else peer, the
// connection's own far end.
std::string clientAddress(const HttpRequest& request, const std::string& peer);

}  // namespace vell
