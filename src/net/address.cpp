/*
 * Takes endpoint texts apart and reads IP literals without throwing: malformed input gives an
 * empty optional. The port text is passed on unchecked, so "host:http" splits too.
 */
#include "net/address.hpp"

namespace vell {

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t j = 0, k = 0;
  // A colon was found, so hp is not empty and front() is valid.
  if (hp.front() == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != i) return std::nullopt;
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // j and k skip the brackets already matched: for "[::1]:80" they are 1 and 5, so any further
  // bracket is refused.
  if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(host), std::string(hp.substr(i + 1))};
}

std::optional<boost::asio::ip::address> parseIP(std::string_view text) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return ip;
}

}  // namespace vell
