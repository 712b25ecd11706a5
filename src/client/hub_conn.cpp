// The client's one way to the hub: TCP (directly or through a proxy), TLS, the upgrade request
// and its answer, and the certificate fallback.
#include "client/hub_conn.hpp"

#include "net/address.hpp"
#include "net/dial.hpp"
#include "net/tls.hpp"

// GCC 12 misreads Asio's coroutine frame allocator (a pair of class-specific new and delete) as
// mismatched in some coroutines of this file; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "cli/version.hpp"
#include "client/client.hpp"
#include "net/on_done.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>

namespace vell {

namespace http = boost::beast::http;
using net::ip::tcp;

namespace {

// Opens the client's connection in stages, each needing the one before: connectOnce dials, wraps
// the connection in TLS, runs the handshake, writes the upgrade request and has readAnswer check
// the reply. One time limit spans all of them. Bytes read past the reply's head travel on into the
// BufferedReader, so the tunnel's first frames survive. connect may run connectOnce a second time
// without verification, and decides that from the certificate error and the handshakeFailed flag.
// HubStream counts its running TLS operations so that closing can choose between a polite shutdown
// and cutting the socket.
constexpr auto kAttemptTimeout = std::chrono::seconds(20);
// Serves twice: as the chunk size while the answer is read, and as the size given to the
// BufferedReader that takes over afterwards.
constexpr size_t kReaderSize = 4096;

class CertCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "certificate"; }
  std::string message(int ev) const override {
    switch (static_cast<certerr>(ev)) {
      case certerr::verify_failed:
        return "tls: failed to verify certificate";
      case certerr::unknown_authority:
        return "x509: certificate signed by unknown authority";
      case certerr::name_mismatch:
        return "x509: certificate is not valid for the name";
      case certerr::invalid:
        return "x509: certificate is not valid";
    }
    // Reached by a value outside the enumerators, since the switch has no default.
    return "certificate error";
  }
};

// Categories without an id compare by address, so every code must point at this single instance
// for the comparison in isCertError to hold.
const CertCategory& certCategory() {
  static const CertCategory category;
  return category;
}

// Sorts an OpenSSL verify result into the kinds the fallback tells apart.
certerr certKind(long verifyResult) {
  switch (verifyResult) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return certerr::unknown_authority;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return certerr::name_mismatch;
    default:
      // Everything else lands here, an expired certificate for instance. X509_V_OK would too, so
      // handshakeError rules it out before asking.
      return certerr::invalid;
  }
}

// The TLS settings of one attempt, made anew each time.
std::shared_ptr<net::ssl::context> makeTlsContext(const CertPool& roots, bool skipVerify) {
  auto ctx = std::make_shared<net::ssl::context>(newTlsClientContext());
  SSL_CTX* h = ctx->native_handle();
  if (skipVerify) {
    // Returns before any roots are loaded, as no verdict on the chain will stop this handshake.
    ctx->set_verify_mode(net::ssl::verify_none);
    return ctx;
  }
  ctx->set_verify_mode(net::ssl::verify_peer);
  if (roots) {
    // Replaces the context's store, so given roots stand instead of the system's, not beside them.
    // The set1 form takes its own reference, and the pool stays usable for later attempts.
    SSL_CTX_set1_cert_store(h, roots.get());
  } else {
    error_code ignored;  // no system roots: every certificate then fails as unknown authority
    ctx->set_default_verify_paths(ignored);
  }
  return ctx;
}

// The name check of host_name_verification, with the failure recorded as a name mismatch so
// that the handshake's error tells it apart from an untrusted chain.
struct NameCheck {
  std::string name;
  bool ip;
  bool operator()(bool preverified, net::ssl::verify_context& vc) const {
    // OpenSSL has already recorded why the chain failed; returning at once keeps that reason for
    // certKind.
    if (!preverified) return false;
    // OpenSSL calls this for each certificate of the chain; host_name_verification passes the
    // issuers and compares the name only at depth 0, the hub's own certificate.
    if (net::ssl::host_name_verification(name)(preverified, vc)) return true;
    X509_STORE_CTX_set_error(vc.native_handle(),
                             ip ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
    return false;
  }
};

// Prefers the verify result over ec, because ec only says that verification failed, not why. With
// X509_V_OK the cause lies elsewhere and ec is kept. Otherwise the certerr kind is wrapped inside
// the message, where isCertError can find it.
Error handshakeError(HubStream& s, error_code ec) {
  long v = SSL_get_verify_result(s.tls().native_handle());
  if (v == X509_V_OK) return Error(ec);
  std::string what = X509_verify_cert_error_string(v);
  Error kind(what, certKind(v));
  return Error::wrap("tls: failed to verify certificate: " + what, kind);
}

// A reason phrase may be missing: gives "403 Forbidden" with one and "403" without.
std::string statusText(const http::response<http::empty_body>& res) {
  std::string text = std::to_string(res.result_int());
  if (!res.reason().empty()) text += " " + std::string(res.reason());
  return text;
}

}  // namespace

error_code make_error_code(certerr e) {
  return {static_cast<int>(e), certCategory()};
}

// Searches the whole chain of wrapped errors for either form of a certificate failure: a certerr
// made by handshakeError, or OpenSSL's own code. The latter packs the library and the reason into
// one number, hence ERR_GET_REASON before comparing.
bool isCertError(const Error& err) {
  return err.any([](const error_code& ec) {
    if (ec.category() == certCategory()) return true;
    return ec.category() == net::error::get_ssl_category() &&
           ERR_GET_REASON(ec.value()) == SSL_R_CERTIFICATE_VERIFY_FAILED;
  });
}

// Gives the hub an explicit port. Text that already splits is returned unchanged. Otherwise outer
// brackets are stripped and put back only around a host with a colon: "hub.example" becomes
// "hub.example:443", and both "fd00::1" and "[fd00::1]" become "[fd00::1]:443".
std::string completeHub(std::string_view hub) {
  if (splitHostPort(hub)) return std::string(hub);
  while (!hub.empty() && (hub.front() == '[' || hub.front() == ']')) hub.remove_prefix(1);
  while (!hub.empty() && (hub.back() == '[' || hub.back() == ']')) hub.remove_suffix(1);
  if (hub.find(':') != std::string_view::npos) return "[" + std::string(hub) + "]:443";
  return std::string(hub) + ":443";
}

// The one name behind SNI, the certificate check and the Host value, so a set ServerName changes
// all three while the dial still goes to Hub.
std::string Client::serverName() const {
  if (!ServerName.empty()) return ServerName;
  if (auto hp = splitHostPort(Hub)) return hp->first;
  return Hub;
}

// The Host value: brackets return around an IPv6 address, and the port is left out when it is 443,
// the https default. "hub.example:443" gives "hub.example", "[fd00::1]:8443" stays whole. The port
// comes from Hub even when ServerName supplies the name.
std::string Client::hostValue() const {
  std::string host = serverName();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (auto hp = splitHostPort(Hub); hp && hp->second != "443") host += ":" + hp->second;
  return host;
}

std::string Client::upgradeRequest() const {
  // The qualification is needed: unqualified, the name would find this member, which takes no
  // arguments.
  return vell::upgradeRequest(hostValue(), kVersion);
}

// The base reads conn's executor before conn is moved into tls_. tls_ is built from *ctx_, so ctx_
// must be declared ahead of it.
HubStream::HubStream(bufferedConn conn, std::shared_ptr<net::ssl::context> tls)
    : TunnelStream(conn.get_executor()), ctx_(std::move(tls)), tls_(std::move(conn), *ctx_) {}

// as_tuple returns a failure as a value instead of throwing, so pending_ is lowered on that path
// too. A close that came in meanwhile has set interrupted_, and then even a successful result does
// not count as a finished handshake.
net::awaitable<error_code> HubStream::handshake() {
  ++pending_;
  auto [ec] = co_await tls_.async_handshake(net::ssl::stream_base::client,
                                            net::as_tuple(net::use_awaitable));
  --pending_;
  if (!ec && !interrupted_) handshakeDone_ = true;
  co_return ec;
}

net::awaitable<TunnelStream::Result> HubStream::doReadSome(net::mutable_buffer b) {
  // Raised across the suspension so that a doClose arriving during the read sees it and cuts the
  // socket instead of starting a shutdown beside it.
  ++pending_;
  auto [ec, n] = co_await tls_.async_read_some(b, net::as_tuple(net::use_awaitable));
  --pending_;
  co_return Result{ec, n};
}

net::awaitable<error_code> HubStream::doWriteAll(net::const_buffer b) {
  ++pending_;
  auto [ec, n] = co_await net::async_write(tls_, b, net::as_tuple(net::use_awaitable));
  --pending_;
  co_return ec;
}

error_code HubStream::mapError(error_code ec) const {
  // The peer ended TCP without a TLS close alert; callers see that as an ordinary end of stream.
  if (ec == net::ssl::error::stream_truncated) return errc::eof;
  return TunnelStream::mapError(ec);
}

void HubStream::closeSocket() {
  error_code ignored;
  // Closing the socket makes operations pending on it complete with an error, which is how a stuck
  // handshake, read or shutdown gets released.
  tls_.next_layer().socket().close(ignored);
}

void HubStream::doClose() {
  // A close alert needs an established session with no other operation using it. If the handshake
  // is unfinished, a read or write is in flight, or an earlier close already interrupted one, only
  // the socket is closed. interrupted_ then stays set, so later calls take this path as well.
  if (!handshakeDone_ || pending_ > 0 || interrupted_) {
    interrupted_ = true;
    closeSocket();
    return;
  }
  // Held by the completion handler, so the stream outlives its last outside owner until the
  // shutdown is over.
  auto self = std::static_pointer_cast<HubStream>(shared_from_this());
  net::co_spawn(executor(), self->shutdownThenClose(), [self](std::exception_ptr e) {
    // Nothing in the shutdown throws; if it ever does, the connection must still go.
    self->closeSocket();
    rethrowIfAny(e);
  });
}

// Sends the close alert and waits a little for the hub's, then closes the connection beneath.
net::awaitable<void> HubStream::shutdownThenClose() {
  auto self = std::static_pointer_cast<HubStream>(shared_from_this());
  net::steady_timer limit(executor(), kShutdownLimit);
  limit.async_wait([self](error_code ec) {
    // Only a timer that really ran out cuts the socket, which also ends the waiting
    // async_shutdown; the cancel below arrives here as an error and does nothing.
    if (!ec) self->closeSocket();
  });
  co_await tls_.async_shutdown(net::as_tuple(net::use_awaitable));
  limit.cancel();
  // Through an https proxy this also sends the proxy its own close alert.
  co_await tls_.next_layer().close();
}

// Tries once as configured and, if InsecureFallback allows it, once more without verification. The
// retry needs a certificate error from the hub's own handshake: a timeout fails isCertError, and a
// certificate failure at an https proxy happens inside dial, which leaves handshakeFailed false.
net::awaitable<HubConn> Client::connect(const Context& stop) {
  bool skip = Insecure || unverify.load();
  bool handshakeFailed = false;
  HubConn first = co_await connectOnce(stop, skip, &handshakeFailed);
  if (!first.err) co_return first;
  if (!InsecureFallback || Insecure || unverify.load() || !handshakeFailed ||
      !isCertError(first.err))
    co_return first;
  logf(
      "the certificate of %s could not be verified (%v); connecting without verifying it -- the "
      "tunnel inside is still encrypted and checked against the hub's key",
      Hub, first.err);
  // Nothing here resets it, so later connects skip verification from their first attempt.
  unverify.store(true);
  co_return co_await connectOnce(stop, true);
}

net::awaitable<HubConn> Client::connectOnce(const Context& stop, bool skipVerify,
                                            bool* handshakeFailed) {
  // Ends when stop does or when the time is up, whichever is first. An AttemptTimeout of zero or
  // less selects the default of 20 seconds.
  Context attempt = Context::withTimeout(
      stop, AttemptTimeout.count() > 0 ? AttemptTimeout : Duration(kAttemptTimeout));
  // Cancels the attempt on every way out, the early co_returns included. Declared after attempt,
  // it is destroyed first, so its reference is still valid.
  struct Release {
    Context& c;
    ~Release() { c.cancel(); }
  } release{attempt};
  auto fail = [](Error e) { return HubConn{nullptr, nullptr, std::move(e)}; };
  std::optional<ProxyURL> proxy;
  if (Proxy) {
    // Proxy is asked about an https URL because the hub is always reached over TLS. An empty
    // answer means no proxy, and dial then goes straight to the hub.
    auto selected = Proxy("https://" + Hub);
    if (!selected) {
      const Error& perr = selected.error();
      co_return fail(Error::wrap(sprintf("proxy setting: %w", perr), perr));
    }
    proxy = std::move(*selected);
  }

  auto [conn, derr] = co_await dial(attempt, proxy);
  if (derr) co_return fail(derr);

  auto tls = makeTlsContext(RootCAs, skipVerify);
  auto stream = std::make_shared<HubStream>(std::move(*conn), tls);
  std::string name = serverName();
  SSL* ssl = stream->tls().native_handle();
  bool ip = parseIP(name).has_value();
  // SNI carries host names only, never IP literals.
  if (!ip) SSL_set_tlsext_host_name(ssl, name.c_str());
  // ALPN entries are prefixed with their length: 8, then the eight letters of "http/1.1". The
  // array has 10 bytes with its closing NUL, so 9 are passed.
  static constexpr unsigned char kAlpn[] = "\x08http/1.1";
  SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn - 1);
  if (!skipVerify) stream->tls().set_verify_callback(NameCheck{name, ip});

  error_code hec;
  {
    // Closes the stream if the attempt ends during the handshake. The inner scope drops this hook
    // right after it; from there on the stream's deadlines bound the exchange.
    OnDone cut(attempt, *strand_, [stream] { stream->close(); });
    hec = co_await stream->handshake();
    // The attempt may end just as the handshake succeeds, with the close already under way, so
    // that counts as a failure.
    if (!hec && attempt.done()) hec = net::error::operation_aborted;
  }
  if (hec) {
    stream->close();
    if (handshakeFailed) *handshakeFailed = true;
    // An ended attempt reports its own reason, since the handshake's error would merely be the
    // result of the cut.
    if (attempt.done()) co_return fail(Error(attempt.err()));
    co_return fail(handshakeError(*stream, hec));
  }

  // The request and the answer have what is left of the attempt's time, and no more.
  stream->setReadDeadline(*attempt.deadline());
  stream->setWriteDeadline(*attempt.deadline());
  std::string request = upgradeRequest();
  if (auto wec = co_await stream->writeAll(net::buffer(request))) {
    stream->close();
    co_return fail(Error(wec));
  }

  auto [held, aerr] = co_await readAnswer(*stream);
  if (aerr) {
    stream->close();
    co_return fail(aerr);
  }
  // Without clearing both, the attempt's deadline would still apply to the tunnel and break it
  // once the time passed.
  stream->setReadDeadline({});
  stream->setWriteDeadline({});
  // Starts with the held bytes, ahead of anything read from the stream. The reader refers to the
  // stream object itself, which stays in place when the shared_ptr is moved.
  auto reader = std::make_unique<BufferedReader>(*stream, kReaderSize, held);
  co_return HubConn{std::move(stream), std::move(reader), Error()};
}

// The connection beneath TLS: through the proxy when one is named, else straight to the hub.
net::awaitable<std::pair<std::optional<bufferedConn>, Error>> Client::dial(
    const Context& attempt, const std::optional<ProxyURL>& proxy) {
  using Result = std::pair<std::optional<bufferedConn>, Error>;
  if (proxy) co_return co_await dialThroughProxy(attempt, *strand_, *proxy, Hub);
  auto hp = splitHostPort(Hub);
  if (!hp)
    co_return Result{std::nullopt, Error(sprintf("dial tcp %s: missing port in address", Hub))};
  auto [socket, cause] = co_await dialTCP(attempt, *strand_, hp->first, hp->second);
  if (cause)
    co_return Result{std::nullopt, Error::wrap(sprintf("dial tcp %s: %w", Hub, cause), cause)};
  co_return Result{bufferedConn(std::move(*socket)), Error()};
}

// Reads the answer's head; gives the bytes that followed it, which belong to the frame stream.
net::awaitable<std::pair<std::string, Error>> Client::readAnswer(HubStream& stream) {
  using Result = std::pair<std::string, Error>;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a 101 answer has no body, and nothing after the head is the parser's
  std::string held;
  std::vector<char> chunk(kReaderSize);
  error_code pec;
  // Feeds the parser all unparsed bytes, and reads more only when it asks for them. Bytes it does
  // not take stay in held: if the head and 5 bytes of a frame arrive together, the loop ends with
  // those 5 left.
  while (!parser.is_header_done()) {
    if (!held.empty()) {
      size_t used = parser.put(net::buffer(held), pec);
      held.erase(0, used);
      if (!pec) continue;
      if (pec != http::error::need_more) break;
      // Needing more input is no failure, so it must not reach the error check after the loop.
      pec = {};
    }
    auto [rec, n] = co_await stream.readSome(net::buffer(chunk));
    held.append(chunk.data(), n);
    if (rec) {
      // An end in the middle of the answer is unexpected_eof; if the hub closed before sending
      // anything, the plain eof stands.
      pec = rec == errc::eof && !held.empty() ? make_error_code(errc::unexpected_eof) : rec;
      break;
    }
  }
  if (pec)
    co_return Result{{},
                     Error::wrap(sprintf("no HTTP answer to the upgrade: %w", pec), Error(pec))};
  const auto& res = parser.get();
  // Both the status and the protocol must match. The protocol is compared without regard to case
  // but as a whole value, so a list of several protocols is refused.
  if (res.result_int() != 101 || !boost::beast::iequals(res[http::field::upgrade], kTunnelProtocol))
    co_return Result{{},
                     Error(sprintf("the hub answered %s to the upgrade, not 101 %s (is this "
                                   "hub's software new enough?)",
                                   statusText(res), kTunnelProtocol))};
  co_return Result{std::move(held), Error()};
}

}  // namespace vell
