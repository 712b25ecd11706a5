// The hub's router and upgrade endpoint, and the serving lifecycle.
#include "hub/server.hpp"

#include "hub/request_headers.hpp"
#include "hub/tunnel.hpp"
#include "net/memory_reserve.hpp"
#include "net/tcp_options.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <limits>

namespace vell {

namespace net = boost::asio;
namespace http = boost::beast::http;

using net::ip::tcp;
using net::ip::udp;

namespace {

// What the hub ends with when a fault inside the I/O library lost its listener.
constexpr std::string_view kListenerLost = "the listener ended by an internal fault";

}  // namespace

Duration Server::idle() const {
  return Idle.count() > 0 ? Idle : std::chrono::seconds(180);
}

Duration Server::writeTimeout() const {
  return WriteTimeout.count() > 0 ? WriteTimeout : std::chrono::seconds(15);
}

Router Server::Handler() {
  Router r;
  r.handle(std::string(kTunnelPath), [this](HttpExchange& ex) { return handleTunnel(ex); });
  r.handle("/healthz", [](HttpExchange& ex) -> net::awaitable<void> {
    auto& res = ex.response();
    res.result(http::status::ok);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "ok\n";
    co_return;
  });
  r.handle("/metrics", [this](HttpExchange& ex) -> net::awaitable<void> {
    auto& res = ex.response();
    if (ex.request().method() != http::verb::get) {
      errorAnswer(res, http::status::method_not_allowed, "GET only");
      co_return;
    }
    res.set(http::field::content_type, Metrics::kContentType);
    res.body() = metrics_.text();
  });
  return r;
}

net::awaitable<void> Server::handleTunnel(HttpExchange& ex) {
  if (refuseUnlessUpgrade(ex)) co_return;
  // Opened before the takeover, so that this refusal can still go out as an HTTP answer.
  udp::socket udp(ex.executor());
  if (!openWireGuardSocket(udp)) {
    errorAnswer(ex.response(), http::status::bad_gateway, "the tunnel port is not available");
    co_return;
  }
  const std::string client = clientAddress(ex.request(), ex.peer());
  const auto peer = frontPeer(ex.request());

  auto taken = ex.takeOver();
  if (!taken) co_return;
  // What the tunnel writes waits at its entrance, where the queue rule sees it, rather than
  // unsent in the kernel.
  limitUnsent(taken->socket);
  auto conn = admit(taken->socket, taken->initial);
  if (!conn) {
    // Full, or out of memory for one more tunnel: the fixed answer, and the connection ends.
    metrics_.answered(503);
    error_code ignored;
    auto& socket = taken->socket;
    co_await net::async_write(socket, net::buffer(kFullAnswer), useTuple);
    // Half-close first, so the answer is not lost to a reset when unread bytes are pending.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    co_return;
  }
  conn->client = peer;
  co_await serveTunnel(std::move(conn), udp, client);
}

// Answers a request that is not an upgrade to the tunnel; true when it did.
bool Server::refuseUnlessUpgrade(HttpExchange& ex) {
  const auto& req = ex.request();
  auto& res = ex.response();
  if (req.method_string() != "GET") {
    errorAnswer(res, http::status::method_not_allowed, "GET only");
    return true;
  }
  if (!headerHasToken(req, "Connection", "upgrade") ||
      !headerHasToken(req, "Upgrade", kTunnelProtocol)) {
    res.set(http::field::upgrade, kTunnelProtocol);
    errorAnswer(res, http::status::upgrade_required,
                "this path only answers an Upgrade to vell-wg/1");
    return true;
  }
  if (!ex.canTakeOver()) {
    errorAnswer(res, http::status::internal_server_error, "this connection cannot be upgraded");
    return true;
  }
  return false;
}

bool Server::openWireGuardSocket(udp::socket& udp) {
  error_code ec;
  udp.open(udp::v4(), ec);
  if (!ec) udp.connect({net::ip::address_v4::loopback(), uint16_t(WireGuardPort)}, ec);
  return !ec;
}

// The tunnel's link over the taken-over socket, admitted to the registry; null when the hub is
// full or the memory for one more tunnel cannot be had, or could not lately (the socket then
// stays with the caller).
// The tunnel's own buffer starts with what followed the upgrade head; reads go to blocks
// borrowed from the I/O thread (see BorrowedBytes).
std::shared_ptr<Server::Link> Server::admit(tcp::socket& socket, std::string_view initial) {
  std::shared_ptr<Link> conn;
  try {
    // After an allocation failed, new load waits until memory is back: what remains holds up
    // the tunnels already open.
    if (!memoryReserveWhole()) return nullptr;
    if (Admitting) Admitting();
    conn = std::make_shared<Link>(std::move(socket), 0, initial);
    if (track(std::shared_ptr<StreamWatch>(conn, &conn->watch))) return conn;
  } catch (const std::bad_alloc&) {
    if (!conn) return nullptr;
  }
  // Refused after the link was made: its socket goes back to the caller for the answer.
  socket = std::move(conn->next);
  return nullptr;
}

// Runs an admitted tunnel: the switch answer, then the relay, with the log lines around it.
net::awaitable<void> Server::serveTunnel(std::shared_ptr<Link> conn, udp::socket& udp,
                                         const std::string& client) {
  std::shared_ptr<StreamWatch> watch(conn, &conn->watch);
  struct Untrack {
    Server& s;
    std::shared_ptr<StreamWatch> c;
    ~Untrack() { s.untrack(c); }
  } untrack{*this, watch};

  error_code ignored;
  conn->watch.setWriteDeadline(conn->watch.now() + writeTimeout());
  if (co_await conn->watch.guard(writeAll(conn->io, net::buffer(kSwitchAnswer)))) {
    conn->watch.close();
    udp.close(ignored);
    co_return;
  }
  logf("tunnel opened from %s (%d open)", client, ConnCount());
  auto counted = metrics_.open(conn->counts);
  if (conn->client) metrics_.namedByFront();
  co_await relay(conn, udp);
  logf("tunnel closed from %s", client);
}

net::awaitable<Error> Server::ListenAndServe(const Context& stop, int64_t port) {
  tcp::acceptor listener(stop.executor());
  tcp::endpoint at{net::ip::address_v4::loopback(), uint16_t(port)};
  error_code ec;
  listener.open(tcp::v4(), ec);
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(at, ec);
  // The largest backlog the system allows: the kernel cuts what is asked to net.core.somaxconn,
  // so a storm of reconnecting clients is held as far as the host is set to hold it, where
  // Asio's constant (SOMAXCONN, 4096) would stop short of a raised setting.
  if (!ec) listener.listen(std::numeric_limits<int>::max(), ec);
  if (ec) co_return Error(sprintf("listen tcp 127.0.0.1:%d: %v", port, ec), ec);
  if (Listening) Listening();
  co_return co_await Serve(stop, std::move(listener));
}

net::awaitable<Error> Server::Serve(const Context& stop, tcp::acceptor listener) {
  using namespace net::experimental::awaitable_operators;
  Router router = Handler();
  HttpService service(listener.get_executor(), router.handler(),
                      HttpSettings{.HeadTimeout = std::chrono::seconds(10),
                                   .MaxHeadBytes = 16384,
                                   .ErrorLog = ErrorLog,
                                   .Logf = Logf,
                                   .ConnectionExecutor = ConnectionExecutor,
                                   .Answered = [this](unsigned s) { metrics_.answered(s); }});
  DoneSignal served(service.executor());
  // What serving ended with, unless a fault lost the listener: then the hub, which can take no
  // connection any more, ends with this.
  Error result{std::string(kListenerLost)};
  // Fired however the service's coroutine ends, its frames lost to a fault inside the I/O
  // library included (no completion runs then), so the stop never waits for it; the result is
  // stored before, in the frame, as nothing may touch this frame once it has fired.
  struct FireAtEnd {
    DoneSignal served;
    ~FireAtEnd() { served.fire(); }
  };
  auto serveUntilFired = [&]() -> net::awaitable<void> {
    FireAtEnd fire{served};
    result = co_await service.serve(std::move(listener));
  };
  net::co_spawn(service.executor(), serveUntilFired(), rethrowIfAny);
  auto first = co_await (stop.wait() || served.wait());
  bool stopped = first.index() == 0;
  // The service is closed on both ways out: its connections hold this frame's router, and
  // none of them may outlive it.
  service.close();
  co_await Shutdown();
  co_await served.wait();
  co_await service.wait();
  if (stopped) co_return Error();
  co_return result;
}

}  // namespace vell
