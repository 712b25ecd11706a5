#include "hub/server.hpp"

#include "net/address.hpp"
#include "net/memory_reserve.hpp"
#include "net/tcp_options.hpp"

#include "tunnel/frame.hpp"
#include "tunnel/relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <charconv>

#include <malloc.h>

namespace vell {

namespace net = boost::asio;
namespace http = boost::beast::http;

using net::ip::tcp;
using net::ip::udp;

namespace {

// What the hub ends with when a fault inside the I/O library lost its listener.
constexpr std::string_view kListenerLost = "the listener ended by an internal fault";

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

std::optional<tcp::endpoint> frontPeer(const HttpRequest& req) {
  auto addr = req.find("X-Forwarded-For");
  auto port = req.find("X-Client-Port");
  if (addr == req.end() || port == req.end()) return std::nullopt;
  auto a = parseIP(trim(addr->value()));
  std::string_view digits = trim(port->value());
  unsigned p = 0;
  auto [end, perr] = std::from_chars(digits.data(), digits.data() + digits.size(), p);
  if (!a || perr != std::errc{} || end != digits.data() + digits.size() || p == 0 || p > 65535)
    return std::nullopt;
  return tcp::endpoint(*a, uint16_t(p));
}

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
    // A stopping hub hands nothing back: the process is about to end, and each trim walks the
    // whole heap and flushes every core's TLB, which made the stop of 8,192 tunnels take seconds.
    size_t open = conns_.size();
    if (closed_) {
      peak_ = open;
    } else if ((peak_ - open >= kTrimAfterCloses && open <= peak_ / 2) ||
               (open == 0 && peak_ > 0)) {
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

struct Server::Link : TunnelLink<tcp::socket> {
  using TunnelLink::TunnelLink;
  TunnelCounts counts;
  // The client's end of the front's connection, when the front names it (frontPeer).
  std::optional<tcp::endpoint> client;
};

namespace {

// WireGuard's side of a hub tunnel: the connected UDP socket, and a keepalive frame answered
// with a keepalive frame.
struct HubSink {
  udp::socket& socket;
  Server::LinkWriter& writer;
  TunnelCounts& counts;
  bool ready() const { return true; }
  const udp::endpoint* to() const { return nullptr; }
  net::awaitable<void> send(DatagramBatch& batch) {
    co_await sendDatagrams(socket, batch, writer.watch());
    counts.add(Count::kFramesToWireGuard, batch.count);
    counts.add(Count::kBytesToWireGuard, batch.bytes);
    counts.add(Count::kSendFailures, batch.lost);
    counts.add(Count::kRefused, batch.refused);
  }
  net::awaitable<error_code> keepalives(unsigned n) {
    static constexpr uint8_t kKeepalives[kHeaderSize * kBatch] = {};
    error_code ec = co_await writer.writeFrames({kKeepalives, kHeaderSize * n});
    if (ec)
      counts.writeFailed(ec);
    else
      counts.add(Count::kKeepalives, n);
    co_return ec;
  }
};

// Every datagram from WireGuard (the socket is connected to it) except an empty one, which the
// relay never frames: it would read as a keepalive frame.
struct HubSource {
  Server::LinkWriter& writer;
  TunnelCounts& counts;
  int socket;  // the connection to the front
  FrontQueue front;
  // A download to a slow client queues in the front, beyond the hub's own socket.
  QueueBeyond beyond() { return front.sample(socket); }
  net::awaitable<bool> write(std::span<const net::const_buffer> frames,
                             const ReceivedDatagrams& got) {
    if (auto ec = co_await writer.writeFrames(frames)) {
      counts.writeFailed(ec);
      co_return false;
    }
    counts.add(Count::kFramesToClient, got.frames);
    counts.add(Count::kBytesToClient, got.bytes);
    co_return true;
  }
  void refused() { counts.add(Count::kRefused, 1); }
  void dropped(unsigned n) { counts.add(Count::kEntranceDrops, n); }
  bool keepGoing(const error_code& ec) {
    // Once the frame loop has ended it closes the socket: that failure ended nothing.
    if (!counts.readEnd) counts.udpEnd = ec;
    return false;
  }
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

namespace {

// Ends the tunnel however one of its loops ends: at its end, or with its frame destroyed unrun
// after a fault inside the I/O library lost the operation it waited for. Either way the other
// loop must not wait on, nor the tunnel's frames above them.
struct EndTunnelAtExit {
  StreamWatch& watch;
  udp::socket* wireGuard = nullptr;
  ~EndTunnelAtExit() {
    watch.close();
    error_code ignored;
    if (wireGuard) wireGuard->close(ignored);
  }
};

}  // namespace

net::awaitable<void> Server::frameLoop(std::shared_ptr<Link> conn, udp::socket& udp,
                                       LinkWriter& writer) {
  EndTunnelAtExit end{conn->watch, &udp};
  HubSink sink{udp, writer, conn->counts};
  FrameReader reader(conn->io, BorrowedBytes(conn->buffer));
  conn->counts.readEnd = co_await framesToDatagrams(reader, sink, idle());
}

net::awaitable<void> Server::datagramLoop(std::shared_ptr<Link> conn, udp::socket& udp,
                                          LinkWriter& writer) {
  EndTunnelAtExit end{conn->watch};
  HubSource source{writer, conn->counts, conn->next.native_handle(), FrontQueue(conn->client)};
  co_await datagramsToFrames(udp, source);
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
