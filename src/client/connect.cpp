// The client's one way to the hub: TCP (directly or through a proxy), TLS, the upgrade request
// and its answer, and the certificate fallback.
#include "client/client.hpp"

#include "base/version.hpp"
#include "client/answers.hpp"
#include "client/tls_verify.hpp"
#include "net/address.hpp"
#include "net/dial.hpp"
#include "tunnel/frame.hpp"

// GCC 12 misreads Asio's coroutine frame allocator (a pair of class-specific new and delete) as
// mismatched in some coroutines of this file; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <openssl/ssl.h>

namespace vell {

namespace net = boost::asio;

namespace {

constexpr auto kAttemptTimeout = std::chrono::seconds(20);
// Room for many frames per read: a whole TLS record (up to 16 KiB) comes out of one read, instead
// of a record's worth of frames taking several reads of a small reader.
constexpr size_t kReaderSize = 64 * 1024;

}  // namespace

std::string completeHub(std::string_view hub) {
  if (splitHostPort(hub)) return std::string(hub);
  while (!hub.empty() && (hub.front() == '[' || hub.front() == ']')) hub.remove_prefix(1);
  while (!hub.empty() && (hub.back() == '[' || hub.back() == ']')) hub.remove_suffix(1);
  if (hub.find(':') != std::string_view::npos) return "[" + std::string(hub) + "]:443";
  return std::string(hub) + ":443";
}

std::string Client::serverName() const {
  if (!ServerName.empty()) return ServerName;
  if (auto hp = splitHostPort(Hub)) return hp->first;
  return Hub;
}

std::string Client::hostValue() const {
  std::string host = serverName();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (auto hp = splitHostPort(Hub); hp && hp->second != "443") host += ":" + hp->second;
  return host;
}

std::string Client::upgradeRequest() const {
  return vell::upgradeRequest(hostValue(), kVersion);
}

net::awaitable<HubConn> Client::connect(const Context& stop) {
  bool skip = Insecure || unverify.load();
  bool handshakeFailed = false;
  HubConn first = co_await connectOnce(stop, skip, &handshakeFailed);
  if (first) co_return first;
  if (!InsecureFallback || Insecure || unverify.load() || !handshakeFailed ||
      !isCertError(first.error()))
    co_return first;
  logf(
      "the certificate of %s could not be verified (%v); connecting without verifying it -- the "
      "tunnel inside is still encrypted and checked against the hub's key",
      Hub, first.error());
  unverify.store(true);
  co_return co_await connectOnce(stop, true);
}

net::awaitable<HubConn> Client::connectOnce(const Context& stop, bool skipVerify,
                                            bool* handshakeFailed) {
  Context attempt = Context::withTimeout(
      stop, AttemptTimeout.count() > 0 ? AttemptTimeout : Duration(kAttemptTimeout));
  struct Release {
    Context& c;
    ~Release() { c.cancel(); }
  } release{attempt};
  auto proxy = proxyFor();
  if (!proxy) co_return proxy.error();
  auto conn = co_await dial(attempt, *proxy);
  if (!conn) co_return conn.error();

  auto stream = std::make_shared<HubStream>(std::move(*conn), makeTlsContext(RootCAs, skipVerify),
                                            kReaderSize);
  if (Error e = co_await handshake(attempt, *stream, skipVerify)) {
    if (handshakeFailed) *handshakeFailed = true;
    co_return e;
  }
  if (Error e = co_await upgrade(stop, attempt, *stream)) co_return e;
  co_return stream;
}

// The proxy that the setting names for the hub, or none.
ErrorOr<std::optional<ProxyURL>> Client::proxyFor() const {
  if (!Proxy) return std::optional<ProxyURL>();
  auto selected = Proxy("https://" + Hub);
  if (!selected) {
    const Error& perr = selected.error();
    return Error::wrap(sprintf("proxy setting: %w", perr), perr);
  }
  return selected;
}

// The TLS handshake with the hub: SNI for a name, ALPN, and the certificate check unless
// skipped. The TLS layers pass no per-operation cancellation down, so the attempt's end closes
// the stream. On failure the stream is closed.
net::awaitable<Error> Client::handshake(const Context& attempt, HubStream& stream,
                                        bool skipVerify) {
  std::string name = serverName();
  SSL* ssl = stream.tls().native_handle();
  bool ip = parseIP(name).has_value();
  if (!ip) SSL_set_tlsext_host_name(ssl, name.c_str());
  static constexpr unsigned char kAlpn[] = "\x08http/1.1";
  SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn - 1);
  if (!skipVerify) stream.tls().set_verify_callback(NameCheck{name, ip});

  auto self = stream.shared_from_this();
  auto cut = [self] { self->close(); };
  auto shaken = co_await untilDone(attempt, stream.handshake(), cut);
  error_code ec = shaken ? *shaken : net::error::operation_aborted;
  if (!ec && attempt.done()) ec = net::error::operation_aborted;
  if (!ec) co_return Error();
  stream.close();
  if (attempt.done()) co_return Error(attempt.err());
  co_return handshakeError(ssl, ec);
}

// The upgrade request and the hub's answer, in what is left of the attempt's time; the stop
// ends them at once, as it ends the handshake. The answer is read into the stream's own buffer:
// the bytes that followed it are frames. On failure the stream is closed.
net::awaitable<Error> Client::upgrade(const Context& stop, const Context& attempt,
                                      HubStream& stream) {
  auto self = stream.shared_from_this();
  auto cut = [self] { self->close(); };
  auto& watch = stream.watch();
  watch.setReadDeadline(*attempt.deadline());
  watch.setWriteDeadline(*attempt.deadline());
  std::string request = upgradeRequest();
  auto wrote =
      co_await untilDone(stop, watch.guard(writeAll(stream.io(), net::buffer(request))), cut);
  if (!wrote || *wrote) {
    stream.close();
    co_return wrote ? Error(*wrote) : Error(stop.err());
  }
  auto answered =
      co_await untilDone(stop, watch.guard(readUpgradeAnswer(stream.io(), stream.buffer())), cut);
  if (!answered || *answered) {
    stream.close();
    co_return answered ? std::move(*answered) : Error(stop.err());
  }
  watch.setReadDeadline({});
  watch.setWriteDeadline({});
  co_return Error();
}

// The connection beneath TLS: through the proxy when one is named, else straight to the hub.
net::awaitable<ErrorOr<bufferedConn>> Client::dial(const Context& attempt,
                                                   const std::optional<ProxyURL>& proxy) {
  const DialHooks hooks = dialHooks();
  if (proxy) co_return co_await dialThroughProxy(attempt, *strand_, *proxy, Hub, hooks);
  auto hp = splitHostPort(Hub);
  if (!hp) co_return Error(sprintf("dial tcp %s: missing port in address", Hub));
  auto socket = co_await dialTCP(attempt, *strand_, hp->first, hp->second, hooks);
  if (!socket) {
    const Error& cause = socket.error();
    co_return Error::wrap(sprintf("dial tcp %s: %w", Hub, cause), cause);
  }
  co_return bufferedConn(std::move(*socket));
}

}  // namespace vell
