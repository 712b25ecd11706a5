#pragma once
// host:port texts and IP literals, parsed the one way every caller shares.
#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vell {

// host and port of "host:port" or "[v6]:port", by the rules users know from Go's
// net.SplitHostPort: the port may be empty, the host may be empty; none when the text has no
// port, more colons than a host:port can have, or a bracket out of place.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

// The address an IP literal names (no brackets, no zone lookup); none for anything else.
std::optional<boost::asio::ip::address> parseIP(std::string_view text);

}  // namespace vell
