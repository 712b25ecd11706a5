#include "client/proxy.hpp"

#include "client/answers.hpp"
#include "net/await.hpp"

#include "client/tls.hpp"
#include "net/address.hpp"
#include "net/dial.hpp"

#include "text/format.hpp"

#include <idn2.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdlib>

namespace vell {

namespace net = boost::asio;

namespace http = boost::beast::http;
namespace urls = boost::urls;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kAnswerBufferSize = 4096;

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The ASCII form of a host name; a name that does not convert stays as it is, and then simply
// matches nothing that is written differently.
std::string toASCII(const std::string& name) {
  if (isASCII(name)) return name;
  char* out = nullptr;
  if (idn2_to_ascii_8z(name.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK)
    return name;
  std::string ascii(out);
  idn2_free(out);
  return ascii;
}

// Boost.URL follows RFC 3986 to the letter, which refuses two things that people put in proxy
// settings and hub names: letters beyond ASCII (IDN host names, passwords) and an "@" inside a
// password. Escaping them first lets the parser see what the user meant; the parser's decoded
// views give the original bytes back. Only the last "@" of the authority ends the user
// information, so a password with "@" never turns into part of the host (and an error text).
std::string escapeForParse(std::string_view s) {
  size_t authBegin = std::string_view::npos, authEnd = s.size(), lastAt = std::string_view::npos;
  if (auto sep = s.find("://"); sep != std::string_view::npos) {
    authBegin = sep + 3;
    authEnd = std::min(s.find_first_of("/?#", authBegin), s.size());
    auto at = s.substr(authBegin, authEnd - authBegin).rfind('@');
    if (at != std::string_view::npos) lastAt = authBegin + at;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    bool innerAt = c == '@' && authBegin != std::string_view::npos && i >= authBegin &&
                   i < authEnd && i != lastAt;
    if (c >= 0x80 || innerAt) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The host of a parsed URL as ProxyURL keeps it: a name decoded, an IP literal in brackets,
// with ":port" when the port is not empty.
std::string hostWithPort(const urls::url_view& u) {
  std::string host = u.host_type() == urls::host_type::name ? std::string(u.host_name())
                                                            : std::string(u.encoded_host());
  if (!u.port().empty()) host += ":" + std::string(u.port());
  return host;
}

ProxyURL toProxyURL(const urls::url_view& u) {
  ProxyURL p;
  p.scheme = lower(u.scheme());
  p.host = hostWithPort(u);
  p.hasUser = u.has_userinfo();
  if (p.hasUser) {
    p.user = u.user();
    p.password = u.password();
  }
  return p;
}

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// "10.0.0.0/8", "fd00::/8": the network, or none when the entry is not in CIDR notation. Asio
// converts the prefix length with atoi, so a length too long for an int never reaches it.
std::optional<IpNetwork> parseNetwork(std::string_view entry) {
  auto slash = entry.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto significant = entry.find_first_not_of('0', slash + 1);
  if (significant != std::string_view::npos && entry.size() - significant > 3) return std::nullopt;
  error_code ec;
  if (auto v4 = net::ip::make_network_v4(entry, ec); !ec) return v4;
  if (auto v6 = net::ip::make_network_v6(entry, ec); !ec) return v6;
  return std::nullopt;
}

bool contains(const IpNetwork& network, const net::ip::address& ip) {
  if (const auto* v4 = std::get_if<net::ip::network_v4>(&network))
    return ip.is_v4() &&
           net::ip::network_v4(ip.to_v4(), v4->prefix_length()).canonical() == v4->canonical();
  const auto& v6 = std::get<net::ip::network_v6>(network);
  return ip.is_v6() &&
         net::ip::network_v6(ip.to_v6(), v6.prefix_length()).canonical() == v6.canonical();
}

}  // namespace

ProxyEnvironment ProxyEnvironment::read(
    const std::function<const char*(const char* name)>& getenv) {
  auto either = [&](const char* upper, const char* lowerName) {
    const char* v = getenv(upper);
    if (!v || !*v) v = getenv(lowerName);
    return std::string(v ? v : "");
  };
  return {either("HTTPS_PROXY", "https_proxy"), either("NO_PROXY", "no_proxy")};
}

std::optional<ProxyURL> parseProxySetting(std::string_view setting) {
  if (setting.empty()) return std::nullopt;
  // The parser's results are views: the texts they look at must outlive them.
  const std::string text = escapeForParse(setting);
  auto first = urls::parse_uri_reference(text);
  if (first && first->has_scheme() && !first->encoded_host_and_port().empty())
    return toProxyURL(*first);
  // "192.0.2.9:3128" is no URL at all, and "proxy.example:3128" parses with the scheme
  // "proxy.example" and no host: both name an http proxy.
  const std::string withHttp = escapeForParse("http://" + std::string(setting));
  auto withScheme = urls::parse_uri(withHttp);
  if (withScheme) return toProxyURL(*withScheme);
  if (first) return toProxyURL(*first);
  return std::nullopt;
}

ProxySelection::ProxySelection(const ProxyEnvironment& env)
    : proxy_(parseProxySetting(env.HttpsProxy)) {
  std::string_view list = env.NoProxy;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = lower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      excludeAll_ = true;
      entries_.clear();
      return;
    }
    if (auto network = parseNetwork(entry)) {
      entries_.push_back({Entry::Network, *network, {}, {}, false, {}});
      continue;
    }
    std::string host = entry, port;
    if (auto split = splitHostPort(entry)) {
      if (split->first.empty()) continue;
      std::tie(host, port) = *split;
    }
    if (auto ip = parseIP(host)) {
      entries_.push_back({Entry::Address, {}, *ip, {}, false, port});
      continue;
    }
    if (host.starts_with("*.")) host.erase(0, 1);
    bool matchHost = !host.starts_with(".");
    if (!matchHost) host.erase(0, 1);
    if (host.empty()) continue;
    entries_.push_back({Entry::Domain, {}, {}, "." + toASCII(host), matchHost, port});
  }
}

bool ProxySelection::excluded(const std::string& host, const std::string& port) const {
  if (excludeAll_) return true;
  auto ip = parseIP(host);
  std::string name = lower(trim(host));
  for (const Entry& e : entries_) {
    switch (e.kind) {
      case Entry::Network:
        if (ip && contains(e.network, *ip)) return true;
        break;
      case Entry::Address:
        if (ip && *ip == e.ip && (e.port.empty() || e.port == port)) return true;
        break;
      case Entry::Domain:
        if (!ip && (name.ends_with(e.domain) || (e.matchHost && name == e.domain.substr(1))) &&
            (e.port.empty() || e.port == port))
          return true;
        break;
    }
  }
  return false;
}

ErrorOr<std::optional<ProxyURL>> ProxySelection::select(const std::string& target) const {
  // Nothing is parsed when there is no proxy to choose: the dial alone decides what a hub name
  // that no URL grammar accepts comes to.
  if (!proxy_) return std::nullopt;
  auto sep = target.find("://");
  if (sep == std::string::npos) return Error(sprintf("target URL %q does not parse", target));
  // The https variables are for https targets; the hub is always one.
  if (lower(std::string_view(target).substr(0, sep)) != "https") return std::nullopt;
  // The authority is taken apart by hand rather than by a URL parser, so that every hub name
  // gets an answer: one that a parser refuses simply matches no exclusion written differently.
  std::string_view authority = std::string_view(target).substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::string host(authority), port;
  if (auto split = splitHostPort(authority)) {
    std::tie(host, port) = *split;
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port.empty()) port = "443";
  if (!parseIP(host)) host = toASCII(host);
  if (host == "localhost") return std::nullopt;
  if (auto ip = parseIP(host); ip && ip->is_loopback()) return std::nullopt;
  if (excluded(host, port)) return std::nullopt;
  return proxy_;
}

ErrorOr<std::optional<ProxyURL>> environmentProxy(const std::string& target) {
  // Initialised once, thread-safely, at the first question.
  static const ProxySelection selection(ProxyEnvironment::read(std::getenv));
  return selection.select(target);
}

std::string proxyAddress(const ProxyURL& proxy) {
  if (auto split = splitHostPort(proxy.host); split && !split->second.empty()) return proxy.host;
  std::string host = proxy.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + (proxy.scheme == "https" ? ":443" : ":80");
}

std::string proxyName(const ProxyURL& proxy) {
  return proxy.scheme + "://" + proxyAddress(proxy);
}

std::string connectRequest(const ProxyURL& proxy, const std::string& hub) {
  std::string req = "CONNECT " + hub + " HTTP/1.1\r\nHost: " + hub + "\r\n";
  if (proxy.hasUser)
    req += "Proxy-Authorization: Basic " + base64(proxy.user + ":" + proxy.password) + "\r\n";
  req += "\r\n";
  return req;
}

ssl::context makeProxyTlsContext() {
  // The hub's choices, but always verified against the system's roots: the client's own CA
  // bundle and its insecure options are for the hub alone.
  ssl::context ctx = newTlsClientContext();
  // Without readable roots nothing verifies, and the handshake says so.
  error_code ignored;
  ctx.set_default_verify_paths(ignored);
  ctx.set_verify_mode(ssl::verify_peer);
  return ctx;
}

namespace {

using TlsToProxy = bufferedConn::TlsToProxy;

// Why the attempt ended. While the request and the answer are under way, its deadline is the
// connection's deadline and reads as one.
Error attemptEnded(const Context& attempt, bool exchange) {
  error_code ec = attempt.err();
  if (exchange && ec == errc::deadline_exceeded) return Error(make_error_code(errc::timeout));
  return Error(ec);
}

// A failed handshake that failed on the certificate says which check failed.
Error proxyHandshakeError(TlsToProxy& tls, error_code ec) {
  long verify = SSL_get_verify_result(tls.native_handle());
  if (ec.category() == net::error::get_ssl_category() && verify != X509_V_OK)
    return Error(sprintf("%v: %s", ec, X509_verify_cert_error_string(verify)), ec);
  return Error(ec);
}

void closeSocket(tcp::socket& s) {
  error_code ignored;
  s.close(ignored);
}

// The CONNECT exchange over the connection to the proxy (TCP or TLS). The answer is read into
// conn's own buffer, which keeps the bytes that followed its head for the hub's TLS. After an
// error, sessionIntact tells whether a TLS session is still in order.
template <class Transport>
net::awaitable<Error> exchangeConnect(const Context& attempt, AfterAnswer<Transport>& conn,
                                      const ProxyURL& proxy, const std::string& hub) {
  const std::string addr = proxyAddress(proxy);
  const std::string request = connectRequest(proxy, hub);
  Transport& stream = conn.next_layer();

  // The attempt's end closes the connection under whatever is pending, TLS included.
  auto cut = [&stream] { closeSocket(boost::beast::get_lowest_layer(stream)); };

  auto w =
      co_await untilDone(attempt, net::async_write(stream, net::buffer(request), useTuple), cut);
  if (!w) co_return proxyError(addr, attemptEnded(attempt, true));
  if (auto [ec, n] = *w; ec) co_return proxyError(addr, Error(ec));

  conn.buffer().max_size(kAnswerBufferSize);
  auto r = co_await untilDone(attempt, readConnectAnswer(stream, conn.buffer(), addr, hub), cut);
  if (!r) co_return proxyError(addr, attemptEnded(attempt, true));
  co_return std::move(*r);
}

// The TLS session with an https proxy over its TCP connection, the proxy's name checked; the
// error (already named after the proxy) when the handshake fails or the attempt ends first.
net::awaitable<ErrorOr<std::unique_ptr<TlsToProxy>>> proxyTls(const Context& attempt,
                                                              tcp::socket socket,
                                                              const std::string& addr,
                                                              const std::string& name) {
  // The SSL object holds its own reference to the context's SSL_CTX, so the session may
  // outlive this local context.
  ssl::context ctx = makeProxyTlsContext();
  auto tls = std::make_unique<TlsToProxy>(std::move(socket), ctx);
  SSL* native = tls->native_handle();
  if (parseIP(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), name.c_str());
  } else {
    SSL_set_tlsext_host_name(native, name.c_str());
    SSL_set1_host(native, name.c_str());
  }
  auto cut = [&tls] { closeSocket(tls->next_layer()); };
  auto h = co_await untilDone(attempt, tls->handshake(), cut);
  Error tlsErr;
  if (!h)
    tlsErr = attemptEnded(attempt, false);
  else if (error_code ec = *h; ec)
    tlsErr = proxyHandshakeError(*tls, ec);
  if (!tlsErr) co_return std::move(tls);
  // A failed or abandoned handshake leaves nothing to say to the proxy.
  closeSocket(tls->next_layer());
  co_return proxyError(addr, tlsErr);
}

net::awaitable<ErrorOr<bufferedConn>> dialOnStrand(Context attempt, net::any_io_executor strand,
                                                   ProxyURL proxy, std::string hub,
                                                   DialHooks hooks) {
  const std::string addr = proxyAddress(proxy);
  auto split = splitHostPort(addr);
  if (!split) co_return proxyError(addr, Error(sprintf("address %s: missing port", addr)));
  auto tcpConn = co_await dialTCP(attempt, strand, split->first, split->second, hooks);
  if (!tcpConn) co_return proxyError(addr, tcpConn.error());

  if (proxy.scheme == "http") {
    bufferedConn::Plain conn(std::move(*tcpConn));
    if (Error e = co_await exchangeConnect(attempt, conn, proxy, hub)) {
      closeSocket(conn.next_layer());
      co_return e;
    }
    co_return bufferedConn(std::move(conn));
  }
  if (proxy.scheme != "https") {
    closeSocket(*tcpConn);
    co_return Error(sprintf("proxy scheme %q is not supported (http or https)", proxy.scheme));
  }

  auto tls = co_await proxyTls(attempt, std::move(*tcpConn), addr, split->first);
  if (!tls) co_return tls.error();
  bufferedConn::OverTls conn(std::move(**tls));
  Error e = co_await exchangeConnect(attempt, conn, proxy, hub);
  if (!e) co_return bufferedConn(std::move(conn));
  if (!sessionIntact(e)) closeSocket(boost::beast::get_lowest_layer(conn));
  // Otherwise the close alert goes first; its wait is bounded by the close itself.
  co_await bufferedConn(std::move(conn)).close();
  co_return e;
}

}  // namespace

net::awaitable<ErrorOr<bufferedConn>> dialThroughProxy(const Context& attempt,
                                                       net::any_io_executor strand,
                                                       const ProxyURL& proxy,
                                                       const std::string& hub,
                                                       const DialHooks& hooks) {
  // The connection's operations must all run on its strand, whatever executor awaits us. The
  // result comes back through a slot: co_spawn's own would need a connection made from nothing.
  std::optional<ErrorOr<bufferedConn>> result;
  auto dial = [&]() -> net::awaitable<void> {
    result.emplace(co_await dialOnStrand(attempt, strand, proxy, hub, hooks));
  };
  try {
    co_await net::co_spawn(strand, dial, net::use_awaitable);
  } catch (const std::exception& e) {
    co_return proxyError(proxyAddress(proxy), Error(std::string(e.what())));
  }
  co_return std::move(*result);
}

}  // namespace vell
