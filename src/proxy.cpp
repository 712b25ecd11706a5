/*
 * Answers each environment lookup with no proxy and no error, so the choice is a direct
 * connection, and each dial with an error naming the proxy's host, without opening anything.
 */
#include "proxy.hpp"

namespace vell {

std::pair<std::optional<ProxyURL>, Error> environmentProxy(const std::string&) {
  return {std::nullopt, Error()};
}

std::string proxyAddress(const ProxyURL& proxy) { return proxy.host; }

net::awaitable<std::pair<std::optional<bufferedConn>, Error>> dialThroughProxy(
    const Context&, net::any_io_executor, const ProxyURL& proxy, const std::string&) {
  co_return std::pair<std::optional<bufferedConn>, Error>{
      std::nullopt, Error("proxy " + proxyAddress(proxy) + ": not supported yet")};
}

}  // namespace vell
