// The client's running core: the local socket, the supervisor that keeps one tunnel standing,
// the relay between the socket and the tunnel, the keepalive activity and the stop watcher.
#include "client/client.hpp"

#include "client/hub_stream.hpp"
#include "client/path_queue.hpp"
#include "net/await.hpp"
#include "net/clocks.hpp"
#include "net/rtnetlink.hpp"
#include "net/tcp_options.hpp"
#include "tunnel/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace vell {

namespace net = boost::asio;

using net::ip::udp;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr Duration kReadTimeout = 90s;
constexpr Duration kKeepaliveInterval = 25s;
constexpr Duration kWriteTimeout = 15s;
constexpr Duration kFirstPause = 1s;
constexpr Duration kLongestPause = 30s;
constexpr Duration kAfterConnection = 1s;
// What ends a connection when the way to the hub changed, in "connection to %s ended: %v".
constexpr std::string_view kNetworkChanged = "the network changed";
constexpr std::string_view kMachineSlept = "the machine slept";
// A try has the attempt's own limit; this only gives the change a context to end it by.
constexpr Duration kTryScope = 24h;

Duration orDefault(Duration set, Duration def) {
  return set.count() > 0 ? set : def;
}

bool isLoopback(const net::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  const auto v6 = a.to_v6();
  return v6.is_v4_mapped() && net::ip::make_address_v4(net::ip::v4_mapped, v6).is_loopback();
}

// What one connection owns besides its stream: the writer that readUDP and the keepalive
// share. Held by shared_ptr: readUDP may still be writing through it when the connection ends.
struct Tunnel {
  explicit Tunnel(std::shared_ptr<HubStream> s)
      : stream(std::move(s)), writer(stream->io(), kWriteTimeout) {}
  std::shared_ptr<HubStream> stream;
  frameWriter<HubStream::Io> writer;
};

// A keepalive frame every interval from the start of the connection, whatever else flows, until
// the frame loop it is joined to ends, which cancels it. It never ends the connection by
// returning: a failed write closes the stream, and the frame loop ends on that with the error
// the connection is reported with (the stop reaches the keepalive the same way, since the stop
// closes the stream under the frame loop).
net::awaitable<void> keepalive(Tunnel& t, Duration interval) {
  net::steady_timer ticker(co_await net::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += interval;
    ticker.expires_at(next);
    if (auto [ec] = co_await ticker.async_wait(useTuple); ec) co_return;
    if (co_await t.writer.write({})) break;
  }
  t.stream->close();
  auto state = co_await net::this_coro::cancellation_state;
  if (state.cancelled() != net::cancellation_type::none) co_return;
  ticker.expires_at(net::steady_timer::time_point::max());
  co_await ticker.async_wait(useTuple);
}

}  // namespace

Client::~Client() = default;

Error Client::Bind(const net::any_io_executor& ex) {
  strand_.emplace(net::make_strand(ex));
  auto hp = splitHostPort(Listen);
  if (!hp) return Error(sprintf("address %s: missing port in address", Listen));
  // An empty host would resolve to the loopback address; it names no address at all.
  std::string host = hp->first.empty() ? "0.0.0.0" : hp->first;
  udp::resolver resolver(ex);
  error_code ec;
  auto results = resolver.resolve(udp::v4(), host, hp->second, ec);
  if (ec) return Error::wrap(sprintf("lookup %s: %w", Listen, ec), Error(ec));
  if (results.empty()) return Error(sprintf("lookup %s: no IPv4 address", Listen));
  udp::endpoint ep = results.begin()->endpoint();
  if (hp->first.empty())
    return Error(sprintf("the local address must be on 127.0.0.1, not %s", "<nil>"));
  if (!ep.address().is_loopback())
    return Error(
        sprintf("the local address must be on 127.0.0.1, not %s", ep.address().to_string()));
  auto socket = std::make_unique<udp::socket>(*strand_);
  socket->open(udp::v4(), ec);
  if (!ec) socket->bind(ep, ec);
  if (ec) {
    error_code ignored;
    socket->close(ignored);
    return Error::wrap(sprintf("listen udp %s: %w", Listen, ec), Error(ec));
  }
  udp = std::move(socket);
  bell_.emplace(*strand_, net::steady_timer::time_point::max());
  return Error();
}

net::ip::udp::endpoint Client::localEndpoint() const {
  error_code ec;
  return udp ? udp->local_endpoint(ec) : udp::endpoint();
}

// A pause that the stop ends, and a change of the way to the hub too (the bell).
net::awaitable<bool> Client::pause(Duration d, const Context& stop) {
  net::steady_timer timer(*strand_, d);
  co_await (timer.async_wait(net::use_awaitable) || stop.wait() || bell_->async_wait(useTuple));
  co_return !stop.done();
}

net::awaitable<void> Client::Run(Context stop) {
  // The activities end together only at the stop: the watcher closes the socket, which ends
  // readUDP, and the supervisor returns. Waiting for all of them keeps the Client alive for them.
  co_await (readUDP() && watchStop(stop) && supervise(stop) && watchNetwork(stop));
}

// The kernel's network events and the clock's word at a resume, judged as they come: nothing
// wakes this while the machine's network stands still, and nothing is logged per event. Without
// rtnetlink (a sandbox that refuses AF_NETLINK) the client runs as it would without this watch.
net::awaitable<void> Client::watchNetwork(Context stop) {
  co_await (watchKernel() || stop.wait());
}

net::awaitable<void> Client::watchKernel() {
  auto events = NetEvents::open(*strand_);
  if (!events) {
    net::steady_timer never(*strand_, net::steady_timer::time_point::max());
    co_await never.async_wait(useTuple);
    co_return;
  }
  auto clock = ClockSetWatch::open(*strand_);
  for (;;) {
    NetChange c = NetChange::None;
    if (clock) {
      auto woke = co_await (events->next() || clock->next());
      if (woke.index() == 0) {
        auto& batch = std::get<0>(woke);
        if (!batch) co_return;
        c = netWatch_.judge(*batch);
      } else {
        c = netWatch_.judgeClocks();
      }
    } else {
      auto batch = co_await events->next();
      if (!batch) co_return;
      c = netWatch_.judge(*batch);
    }
    if (c != NetChange::None) networkChanged(c);
  }
}

// One step of the supervisor's: the connection that stands ends at once, as does a try under
// way, and so does the pause; the supervisor then connects again with the pause at its start.
void Client::networkChanged(NetChange c) {
  ++changes_;
  lastChange_ = c;
  if (auto w = cur.load()) w->watch().close();
  if (trying_) trying_->cancel();
  bell_->cancel();
}

// The dial of the hub or the proxy: the name through the remembered answers, and each socket
// bound to the real uplink when a full tunnel's routes would take it into the tunnel.
DialHooks Client::dialHooks() {
  DialHooks h;
  h.resolve = [this](const Context& attempt, const std::string& host, const std::string& port) {
    return names_.resolve(attempt, *strand_, host, port, Logf);
  };
  h.beforeConnect = [this](net::ip::tcp::socket& socket, const net::ip::tcp::endpoint& to) {
    lastPeer_ = to.address();
    auto way = wayOut(RouteFacts{}, to.address());
    lastWay_.reset();
    if (way && *way) lastWay_ = **way;
    // Unbound, the connection would go into the tunnel; nothing better is left to try.
    if (lastWay_ && lastWay_->bound) (void)bindToInterface(socket, lastWay_->oif);
  };
  return h;
}

net::awaitable<void> Client::supervise(Context stop) {
  Duration pauseFor = kFirstPause;
  for (;;) {
    if (stop.done()) co_return;
    const uint64_t before = changes_;
    netWatch_.between(lastPeer_);
    Context attempt = Context::withTimeout(stop, kTryScope);
    trying_ = attempt;
    HubConn conn = co_await connect(attempt);
    trying_.reset();
    attempt.cancel();
    if (!conn) {
      if (stop.done()) co_return;
      // The way changed under the try: again at once, from the first pause.
      if (changes_ != before) {
        pauseFor = kFirstPause;
        continue;
      }
      netWatch_.between(lastPeer_);
      logf("cannot reach %s over TCP: %v (next try in %s)", Hub, conn.error(), pauseFor);
      // GCC 12 mishandles a conditional expression inside a co_await; decide it first.
      Duration wait = pauseFor;
      if (PauseWait) wait = PauseWait(pauseFor);
      const uint64_t waiting = changes_;
      if (!co_await pause(wait, stop)) co_return;
      // A change ends the pause, and the pauses start again at the first.
      pauseFor = changes_ != waiting ? kFirstPause : std::min(pauseFor * 2, kLongestPause);
      continue;
    }
    // The stop watcher has acted already: a connection made after it must not stand.
    if (stop.done()) {
      (*conn)->close();
      co_return;
    }
    const uint64_t serving = changes_;
    if (!followConnection(**conn, changes_ != before)) {
      (*conn)->close();
      pauseFor = kFirstPause;
      continue;
    }
    Connects.fetch_add(1);
    logf("connected to %s over TCP", Hub);
    Error err = co_await serve(std::move(*conn));
    if (stop.done()) co_return;
    const bool changed = changes_ != serving;
    if (changed)
      err = Error(std::string(lastChange_ == NetChange::Sleep ? kMachineSlept : kNetworkChanged));
    logf("connection to %s ended: %v", Hub, err);
    pauseFor = kFirstPause;
    // After a change the next try goes at once: the network it waits for is there now.
    if (changed) continue;
    if (!co_await pause(orDefault(AfterConnection, kAfterConnection), stop)) co_return;
  }
}

// The connection that now stands is what the network watch measures changes against: its own
// local address, and the way its dial took. A change judged since its dial began is judged again
// against it at once, so a connection made on a way that has just moved does not stand.
bool Client::followConnection(HubStream& stream, bool changedSinceDial) {
  error_code ec;
  auto& socket = stream.tls().next_layer().lowest_layer();
  auto local = socket.local_endpoint(ec);
  auto remote = ec ? net::ip::tcp::endpoint() : socket.remote_endpoint(ec);
  if (ec || !lastWay_) {
    netWatch_.between(lastPeer_);
    return true;
  }
  Way way = *lastWay_;
  way.source = local.address();
  netWatch_.follow(remote.address(), way);
  return !changedSinceDial || netWatch_.judge({}) == NetChange::None;
}

net::awaitable<void> Client::watchStop(Context stop) {
  co_await stop.wait();
  error_code ignored;
  udp->close(ignored);
  if (auto w = cur.load()) w->watch().close();
}

namespace {

// The local side of the client: datagrams from loopback senders, each batch onto the tunnel
// that stands at the moment (none: dropped). A failed write ends that tunnel, not this loop.
struct LocalSource {
  static constexpr bool kPicksSenders = true;
  Client& client;
  net::ip::udp::socket& udp;
  const std::atomic<std::shared_ptr<frameWriter<HubStream::Io>>>& cur;
  const std::atomic<int>& curSocket;
  PathQueue path{};
  bool accept(const udp::endpoint& sender, size_t n) { return client.accept(sender, n); }
  void dropped(unsigned n) { client.Dropped.fetch_add(n, std::memory_order_relaxed); }
  // An unconnected socket reports no refusal of its own; nothing to count.
  void refused() {}
  // The queue at the uplink's bottleneck is the tunnel's own: its connection keeps it there.
  QueueBeyond beyond() {
    const int socket = curSocket.load(std::memory_order_relaxed);
    return client.Beyond ? client.Beyond(socket) : path.sample(socket);
  }
  // The TLS stream flattens whole frames of the list into records, not one record per frame.
  net::awaitable<bool> write(std::span<const net::const_buffer> frames, const ReceivedDatagrams&) {
    if (auto w = cur.load())
      if (co_await w->writeFrames(frames)) w->watch().close();
    co_return true;
  }
  // Only the stop, which closes the socket, ends the loop; other failures are reported again by
  // the next wait if they last.
  bool keepGoing(const error_code& ec) const {
    return udp.is_open() && ec != net::error::operation_aborted && ec != net::error::bad_descriptor;
  }
};

// The local peer as a destination: the last loopback sender; until there is one, frames from
// the hub have nowhere to go.
struct PeerSink {
  const std::atomic<std::shared_ptr<const udp::endpoint>>& peer;
  udp::socket& socket;
  StreamWatch& watch;
  std::shared_ptr<const udp::endpoint> current;
  bool ready() {
    current = peer.load();
    return current != nullptr;
  }
  const udp::endpoint* to() const { return current.get(); }
  net::awaitable<void> send(DatagramBatch& batch) { return sendDatagrams(socket, batch, watch); }
  net::awaitable<error_code> keepalives(unsigned) { co_return error_code{}; }
};

static_assert(DatagramSource<LocalSource>);
static_assert(DatagramSink<PeerSink>);

}  // namespace

net::awaitable<void> Client::readUDP() {
  error_code ignored;
  udp->non_blocking(true, ignored);
  LocalSource source{*this, *udp, cur, curSocket};
  co_await datagramsToFrames(*udp, source);
}

// Whether a received datagram is relayed: only non-empty ones from loopback senders, whose
// address becomes the peer. Allocates only when the peer changes.
bool Client::accept(const udp::endpoint& sender, size_t n) {
  if (n == 0 || !isLoopback(sender.address())) return false;
  if (sender != peerSeen_) {
    peerSeen_ = sender;
    peer.store(std::make_shared<const udp::endpoint>(sender));
  }
  return true;
}

net::awaitable<Error> Client::serve(std::shared_ptr<HubStream> stream) {
  auto t = std::make_shared<Tunnel>(stream);
  std::shared_ptr<frameWriter<HubStream::Io>> writer(t, &t->writer);
  cur.store(writer);
  curSocket.store(stream->tls().next_layer().lowest_layer().native_handle());
  struct Cleanup {
    Client& c;
    std::shared_ptr<frameWriter<HubStream::Io>> w;
    HubStream& s;
    ~Cleanup() {
      c.curSocket.store(-1);
      c.cur.compare_exchange_strong(w, nullptr);
      s.close();
    }
  } cleanup{*this, writer, *t->stream};

  auto& s = *stream;
  PeerSink sink{peer, *udp, s.watch(), nullptr};
  auto reader = ownedReader(s.io(), s.buffer());
  // The two loops of the connection end together, and always through the frame loop: its end
  // cancels the keepalive, and a keepalive whose write failed has closed the stream under it.
  // The stop has one way in too: the stop watcher closes the stream that cur names, and cur
  // names this one before either loop starts.
  auto ended = co_await s.watch().guard(
      framesToDatagrams(reader, sink, orDefault(ReadTimeout, kReadTimeout)) ||
      keepalive(*t, orDefault(KeepaliveInterval, kKeepaliveInterval)));
  if (ended.index() == 0) co_return Error(std::get<0>(ended));
  co_return Error(make_error_code(errc::closed));
}

}  // namespace vell
