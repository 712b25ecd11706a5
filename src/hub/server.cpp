#include "hub/server.hpp"

#include "tunnel/frame.hpp"
#include "tunnel/relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/string.hpp>

#include <algorithm>

#include <malloc.h>

namespace vell {

namespace net = boost::asio;
namespace http = boost::beast::http;

using net::ip::tcp;
using net::ip::udp;

namespace {

// White space as Unicode defines it, in UTF-8: the ASCII blanks and controls and the wider
// spaces (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
constexpr std::string_view kWideSpaces[] = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
    "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
    "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
    "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The length of the white space that s begins with (or, with back, ends with); 0 for none.
size_t spaceAt(std::string_view s, bool back) {
  if (s.empty()) return 0;
  if (isAsciiSpace(back ? s.back() : s.front())) return 1;
  for (auto w : kWideSpaces)
    if (back ? s.ends_with(w) : s.starts_with(w)) return w.size();
  return 0;
}

std::string_view trim(std::string_view s) {
  while (size_t n = spaceAt(s, false)) s.remove_prefix(n);
  while (size_t n = spaceAt(s, true)) s.remove_suffix(n);
  return s;
}

// The address named in the log lines: the proxy's X-Forwarded-For, whole, or the TCP peer.
std::string clientAddress(const HttpRequest& req, const std::string& peer) {
  auto it = req.find("X-Forwarded-For");
  if (it != req.end() && !it->value().empty()) return std::string(it->value());
  return peer;
}

}  // namespace

bool headerHasToken(const HttpRequest& request, std::string_view name, std::string_view token) {
  auto [from, to] = request.equal_range(name);
  for (auto f = from; f != to; ++f) {
    std::string_view value = f->value();
    size_t i = 0;
    while (i <= value.size()) {
      size_t j = value.find(',', i);
      if (j == std::string_view::npos) j = value.size();
      auto piece = trim(value.substr(i, j - i));
      if (!piece.empty() && boost::beast::iequals(piece, token)) return true;
      i = j + 1;
    }
  }
  return false;
}

Duration Server::idle() const {
  return Idle.count() > 0 ? Idle : std::chrono::seconds(180);
}

Duration Server::writeTimeout() const {
  return WriteTimeout.count() > 0 ? WriteTimeout : std::chrono::seconds(15);
}

bool Server::track(const std::shared_ptr<StreamWatch>& conn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  if (MaxConns > 0 && int64_t(conns_.size()) >= MaxConns) return false;
  conns_.insert(conn);
  peak_ = std::max(peak_, conns_.size());
  wg_.add();
  return true;
}

void Server::untrack(const std::shared_ptr<StreamWatch>& conn) {
  bool giveBack = false;
  {
    std::lock_guard lock(mu_);
    conns_.erase(conn);
    // glibc keeps what closed tunnels freed for reuse and never hands it back on its own, so
    // after a burst the hub's RSS would stay at its peak for good. Giving it back each time the
    // tunnels have fallen to half of their peak costs a few trims per burst, none per tunnel.
    size_t open = conns_.size();
    if ((peak_ - open >= kTrimAfterCloses && open <= peak_ / 2) || (open == 0 && peak_ > 0)) {
      peak_ = open;
      giveBack = true;
    }
  }
  wg_.done();
  if (giveBack) malloc_trim(0);
}

int64_t Server::ConnCount() const {
  std::lock_guard lock(mu_);
  return int64_t(conns_.size());
}

net::awaitable<void> Server::CloseConns() {
  {
    std::lock_guard lock(mu_);
    // The close only goes to the stream's strand (or runs there at once); it never needs mu_.
    for (const auto& c : conns_) StreamWatch::closeFromAnywhere(c);
  }
  co_await wg_.wait();
}

net::awaitable<void> Server::Shutdown() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  co_await CloseConns();
}

namespace {

// WireGuard's side of a hub tunnel: the connected UDP socket, and a keepalive frame answered
// with a keepalive frame.
struct HubSink {
  udp::socket& socket;
  Server::LinkWriter& writer;
  bool ready() const { return true; }
  const udp::endpoint* to() const { return nullptr; }
  net::awaitable<void> send(DatagramBatch& batch) {
    return sendDatagrams(socket, batch, writer.watch());
  }
  net::awaitable<error_code> keepalives(unsigned n) {
    static constexpr uint8_t kKeepalives[kHeaderSize * kBatch] = {};
    co_return co_await writer.writeFrames({kKeepalives, kHeaderSize * n});
  }
};

// Every datagram from WireGuard (the socket is connected to it) except an empty one, which the
// relay never frames: it would read as a keepalive frame.
struct HubSource {
  Server::LinkWriter& writer;
  net::awaitable<bool> write(std::span<const net::const_buffer> frames) {
    co_return !co_await writer.writeFrames(frames);
  }
  bool keepGoing(const error_code&) const { return false; }
};

}  // namespace

net::awaitable<void> Server::relay(std::shared_ptr<Link> conn, udp::socket& udp) {
  using namespace net::experimental::awaitable_operators;
  LinkWriter writer(conn->io, writeTimeout());
  // Both loops try the socket at once and wait for readiness only when it has nothing.
  error_code ignored;
  udp.non_blocking(true, ignored);
  co_await conn->watch.guard(frameLoop(conn, udp, writer) && datagramLoop(conn, udp, writer));
}

net::awaitable<void> Server::frameLoop(std::shared_ptr<Link> conn, udp::socket& udp,
                                       LinkWriter& writer) {
  HubSink sink{udp, writer};
  FrameReader reader(conn->io, BorrowedBytes(conn->buffer));
  co_await framesToDatagrams(reader, sink, idle());
  conn->watch.close();
  error_code ignored;
  udp.close(ignored);
}

net::awaitable<void> Server::datagramLoop(std::shared_ptr<Link> conn, udp::socket& udp,
                                          LinkWriter& writer) {
  HubSource source{writer};
  co_await datagramsToFrames(udp, source);
  conn->watch.close();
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
  return r;
}

net::awaitable<void> Server::handleTunnel(HttpExchange& ex) {
  const auto& req = ex.request();
  auto& res = ex.response();
  if (req.method_string() != "GET") {
    errorAnswer(res, http::status::method_not_allowed, "GET only");
    co_return;
  }
  if (!headerHasToken(req, "Connection", "upgrade") ||
      !headerHasToken(req, "Upgrade", kTunnelProtocol)) {
    res.set(http::field::upgrade, kTunnelProtocol);
    errorAnswer(res, http::status::upgrade_required,
                "this path only answers an Upgrade to vell-wg/1");
    co_return;
  }
  if (!ex.canTakeOver()) {
    errorAnswer(res, http::status::internal_server_error, "this connection cannot be upgraded");
    co_return;
  }
  // Opened before the takeover, so that this refusal can still go out as an HTTP answer.
  udp::socket udp(ex.executor());
  error_code ec;
  udp.open(udp::v4(), ec);
  if (!ec) udp.connect({net::ip::address_v4::loopback(), uint16_t(WireGuardPort)}, ec);
  if (ec) {
    errorAnswer(res, http::status::bad_gateway, "the tunnel port is not available");
    co_return;
  }
  const std::string client = clientAddress(req, ex.peer());

  auto taken = ex.takeOver();
  if (!taken) {
    udp.close(ec);
    co_return;
  }
  // The tunnel's own buffer starts with what followed the upgrade head; reads go to blocks
  // borrowed from the I/O thread (see BorrowedBytes).
  auto conn = std::make_shared<Link>(std::move(taken->socket), 0, taken->initial);
  std::shared_ptr<StreamWatch> watch(conn, &conn->watch);
  if (!track(watch)) {
    co_await writeAll(conn->io, net::buffer(kFullAnswer));
    // Half-close first, so the answer is not lost to a reset when unread bytes are pending.
    conn->next.shutdown(tcp::socket::shutdown_send, ec);
    conn->watch.close();
    udp.close(ec);
    co_return;
  }
  struct Untrack {
    Server& s;
    std::shared_ptr<StreamWatch> c;
    ~Untrack() { s.untrack(c); }
  } untrack{*this, watch};

  conn->watch.setWriteDeadline(conn->watch.now() + writeTimeout());
  if (co_await conn->watch.guard(writeAll(conn->io, net::buffer(kSwitchAnswer)))) {
    conn->watch.close();
    udp.close(ec);
    co_return;
  }
  logf("tunnel opened from %s (%d open)", client, ConnCount());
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
  if (!ec) listener.listen(net::socket_base::max_listen_connections, ec);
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
                                   .ConnectionExecutor = ConnectionExecutor});
  DoneSignal served(service.executor());
  Error result;
  net::co_spawn(service.executor(), service.serve(std::move(listener)),
                [&](std::exception_ptr e, Error err) {
                  result = std::move(err);
                  served.fire();
                  rethrowIfAny(e);
                });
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
