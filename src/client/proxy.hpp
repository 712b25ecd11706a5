#pragma once
// Reaching the hub through an HTTP or HTTPS proxy named by the environment: the selection
// (HTTPS_PROXY / https_proxy with NO_PROXY / no_proxy) and the CONNECT dial.
#include "base/error.hpp"
#include "client/buffered_conn.hpp"
#include "net/dial.hpp"
#include "net/stop.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vell {

// A proxy URL as the selection gives it. user and password are secrets: nothing that is logged
// or put in an error text may contain them (errors name the proxy by proxyAddress only).
struct ProxyURL {
  std::string scheme;  // lower case: "http", "https", or another that the dial refuses
  std::string host;    // host with optional port, an IPv6 literal in brackets
  bool hasUser = false;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded; empty when missing
};

// The Proxy field of Client: given the target URL ("https://" + Hub), the proxy to use, none
// (direct), or an error.
using ProxyFunc = std::function<ErrorOr<std::optional<ProxyURL>>(const std::string& target)>;

// The selection from the environment; the variables are read once, at the first question, and
// kept for the life of the process. Safe from any thread.
ErrorOr<std::optional<ProxyURL>> environmentProxy(const std::string& target);

// The proxy variables that apply to the hub, as read from the environment.
struct ProxyEnvironment {
  std::string HttpsProxy;  // HTTPS_PROXY, or https_proxy when that is unset or empty
  std::string NoProxy;     // NO_PROXY, or no_proxy when that is unset or empty

  // Reads the variables through getenv (a stand-in in tests). HTTP_PROXY and http_proxy are
  // for plain-http targets and never apply to the hub.
  static ProxyEnvironment read(const std::function<const char*(const char* name)>& getenv);
};

// A proxy setting as a URL; a setting without a scheme names an http proxy. None when the
// setting is empty or does not parse even with "http://" in front.
std::optional<ProxyURL> parseProxySetting(std::string_view setting);

// An IP network of either family, as NO_PROXY names one in CIDR notation.
using IpNetwork = std::variant<boost::asio::ip::network_v4, boost::asio::ip::network_v6>;

// The selection over given variables, parsed once at construction; select() is const and safe
// from any thread.
class ProxySelection {
 public:
  explicit ProxySelection(const ProxyEnvironment& env);
  ErrorOr<std::optional<ProxyURL>> select(const std::string& target) const;

 private:
  // One NO_PROXY entry other than "*".
  struct Entry {
    enum Kind { Network, Address, Domain } kind;
    IpNetwork network;            // Network
    boost::asio::ip::address ip;  // Address
    std::string domain;           // Domain: with a leading dot
    bool matchHost = false;       // Domain: the entry also names the domain itself
    std::string port;             // Address, Domain: empty for any port
  };
  bool excluded(const std::string& host, const std::string& port) const;

  std::optional<ProxyURL> proxy_;
  bool excludeAll_ = false;
  std::vector<Entry> entries_;
};

// The proxy address: host:port that is dialled and names the proxy in error texts.
std::string proxyAddress(const ProxyURL& proxy);

// The proxy as the log names it: scheme://host:port, never its credentials.
std::string proxyName(const ProxyURL& proxy);

// The CONNECT request for hub (host:port), with Basic credentials when the URL carries user
// information, even an empty one.
std::string connectRequest(const ProxyURL& proxy, const std::string& hub);

// TLS client settings for an https proxy: the system's roots (SSL_CERT_FILE / SSL_CERT_DIR
// honoured), verification on, TLS 1.2 at least, no ALPN, and the groups and compatibility
// choices that the hub's TLS uses too. Made anew for every dial so the roots are current.
boost::asio::ssl::context makeProxyTlsContext();

// Connects to the proxy under the attempt context (which also bounds the whole exchange), asks
// it with CONNECT for a tunnel to hub, and gives the connection on which the hub's bytes flow.
// After an error nothing is left open. The TCP keep-alive period is 15 s. The connection's
// operations run on strand; the caller may await this from any executor. hooks apply to the
// dial of the proxy.
boost::asio::awaitable<ErrorOr<bufferedConn>> dialThroughProxy(const Context& attempt,
                                                               boost::asio::any_io_executor strand,
                                                               const ProxyURL& proxy,
                                                               const std::string& hub,
                                                               const DialHooks& hooks = {});

}  // namespace vell
