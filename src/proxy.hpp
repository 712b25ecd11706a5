#pragma once
// Reaching the hub through an HTTP or HTTPS proxy named by the environment: the selection
// (HTTPS_PROXY / https_proxy with NO_PROXY / no_proxy) and the CONNECT dial.
#include "net/conn.hpp"
#include "net/error.hpp"
#include "stop.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace vell {

// A proxy URL as the selection gives it.
struct ProxyURL {
  std::string scheme;  // lower case: "http", "https", or another that the dial refuses
  std::string host;    // host with optional port, an IPv6 literal in brackets
  bool hasUser = false;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded; empty when missing
};

// The Proxy field of Client: given the target URL ("https://" + Hub), the proxy to use, none
// (direct), or an error.
using ProxyFunc = std::function<std::pair<std::optional<ProxyURL>, Error>(const std::string& target)>;

// The selection from the environment; the variables are read once, at the first question.
std::pair<std::optional<ProxyURL>, Error> environmentProxy(const std::string& target);

// The proxy address: host:port that is dialled and names the proxy in error texts.
std::string proxyAddress(const ProxyURL& proxy);

// Connects to the proxy under the attempt context (which also bounds the whole exchange), asks
// it with CONNECT for a tunnel to hub, and gives the connection on which the hub's bytes flow.
// After an error nothing is left open. The TCP keep-alive period is 15 s.
net::awaitable<std::pair<std::optional<bufferedConn>, Error>> dialThroughProxy(
    const Context& attempt, net::any_io_executor strand, const ProxyURL& proxy,
    const std::string& hub);

}  // namespace vell
