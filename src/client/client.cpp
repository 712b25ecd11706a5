// The client's running core: the local socket, the supervisor that keeps one tunnel standing,
// the relay between the socket and the tunnel, the keepalive activity and the stop watcher.
#include "client/client.hpp"

#include "client/hub_stream.hpp"
#include "client/path_probe.hpp"
#include "client/path_queue.hpp"
#include "net/await.hpp"
#include "net/clocks.hpp"
#include "net/rtnetlink.hpp"
#include "net/tcp_info.hpp"
#include "net/tcp_options.hpp"
#include "tunnel/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_cat.hpp>

#include <algorithm>
#include <cerrno>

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
// How much longer than the keepalive interval a healthy path may stay silent: the hub answers each
// keepalive at once, so its answer is one round trip late, a few more when a segment of it is
// lost (the kernel's retransmissions double from 200 ms up) or a slow mobile path queues it.
// Past this the connection is in doubt, and the local peer's datagrams wait for a probe's answer.
constexpr Duration kSilenceMargin = 5s;
// What ends a connection when the way to the hub changed, in "connection to %s ended: %v".
constexpr std::string_view kNetworkChanged = "the network changed";
constexpr std::string_view kMachineSlept = "the machine slept";
// A try has the attempt's own limit; this only gives the change a context to end it by.
constexpr Duration kTryScope = 24h;
// How long data that the kernel sent may stay unacknowledged before it ends the connection: the
// dead path that no probe sees (an idle tunnel whose keepalive goes unanswered; a path that still
// brings the hub's frames but takes nothing more), ended well before the 90 s read rule. Longer
// than the kernel's retransmissions reach in the short black-out that a tunnel rides out (25.4 s
// after the first unanswered segment at a 20 s black-out), so such a connection stands as before.
// The probes' figures are in client/path_probe.hpp; docs/client.md, "A path that goes dead".
constexpr auto kUnacknowledgedLimit = std::chrono::milliseconds(30s);

// The error of a connection whose path stopped answering: the probe's, and the kernel's when
// its unacknowledged limit passed.
constexpr std::string_view kPathLost = "the path to the hub stopped answering";

Duration orDefault(Duration set, Duration def) {
  return set.count() > 0 ? set : def;
}

bool isLoopback(const net::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  const auto v6 = a.to_v6();
  return v6.is_v4_mapped() && net::ip::make_address_v4(net::ip::v4_mapped, v6).is_loopback();
}

bool cancelled(const net::cancellation_state& state) {
  return state.cancelled() != net::cancellation_type::none;
}

}  // namespace

// What one connection owns besides its stream: the writer that readUDP and the keepalive
// share, and the probe of its path with the timer that judges it. Held by shared_ptr: readUDP may
// still be writing through it when the connection ends.
struct ClientTunnel {
  using Clock = PathProbe::Clock;
  ClientTunnel(Client& c, HeldDatagrams& h, std::shared_ptr<HubStream> s, Duration quiet,
               Duration wait, Duration doubt)
      : client(c),
        held(h),
        stream(std::move(s)),
        writer(stream->io(), kWriteTimeout),
        socket(stream->tls().next_layer().lowest_layer().native_handle()),
        probe(Clock::now(), quiet, wait, doubt),
        ticker(stream->watch().executor()) {}
  Client& client;
  HeldDatagrams& held;
  std::shared_ptr<HubStream> stream;
  frameWriter<HubStream::Io> writer;
  int socket;  // the TCP connection beneath, for the kernel's view of its path
  PathProbe probe;
  // The keepalive activity's one timer: the next keepalive, or the probe's judgement if sooner.
  net::steady_timer ticker;
  bool lost = false;  // the probe found the path lost
  // The local peer's datagrams wait in held for the answer to the probe of a path in doubt.
  bool holding = false;

  // A probe left: the keepalive activity wakes to judge it in time.
  void probing() {
    if (probe.judgeAt() < ticker.expiry()) ticker.expires_at(probe.judgeAt());
  }
  // A frame came from the hub: the probe is answered, and what waited for it goes out now, by the
  // keepalive activity, which the timer wakes.
  void heard() {
    probe.heard(Clock::now());
    if (holding) ticker.cancel();
  }
  // What waited for the answer, oldest first, for one write that goes ahead of anything newer.
  std::span<const net::const_buffer> release();
};

namespace {

// The clock that held datagrams age by.
StreamWatch::Clock::time_point heldNow(const Client& client) {
  return client.HeldClock ? client.HeldClock() : StreamWatch::Clock::now();
}

}  // namespace

std::span<const net::const_buffer> ClientTunnel::release() {
  holding = false;
  unsigned expired = 0;
  auto waited = held.take(heldNow(client), expired);
  if (expired > 0) client.Dropped.fetch_add(expired, std::memory_order_relaxed);
  return waited;
}

namespace {

// A keepalive frame every interval from the start of the connection, whatever else flows, and the
// judgement of each probe that datagrams took along, until the frame loop it is joined to ends,
// which cancels it. It never ends the connection by returning: a failed write or a lost path
// closes the stream, and the frame loop ends on that (the connection is then reported with the
// loop's error, or as lost); the stop reaches the keepalive the same way, since the stop closes
// the stream under the frame loop.
net::awaitable<void> keepalive(ClientTunnel& t, Duration interval) {
  using Clock = ClientTunnel::Clock;
  auto next = Clock::now() + interval;
  for (;;) {
    // The path in doubt answered (the answer woke the timer, or came during a write): what
    // waited for it goes first.
    if (t.holding && !t.probe.out())
      if (co_await t.writer.writeFrames(t.release())) break;
    t.ticker.expires_at(std::min(next, t.probe.judgeAt()));
    // A probe that moved the timer sooner wakes it too (aborted); only the frame loop's end
    // cancels it.
    co_await t.ticker.async_wait(useTuple);
    if (cancelled(co_await net::this_coro::cancellation_state)) co_return;
    const auto now = Clock::now();
    if (now >= t.probe.judgeAt() && t.probe.lost(now, tcpFiguresOf(t.socket))) {
      t.lost = true;
      break;
    }
    if (now < next) continue;
    next += interval;
    if (co_await t.writer.write({})) break;
  }
  t.stream->close();
  // Ended only by the frame loop's end, so that the connection is reported with its error: a
  // probe that moves the timer meanwhile changes nothing.
  while (!cancelled(co_await net::this_coro::cancellation_state)) {
    t.ticker.expires_at(net::steady_timer::time_point::max());
    co_await t.ticker.async_wait(useTuple);
  }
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
    // After a change the next try goes at once: the network it waits for is there now. So it does
    // after a connection that ended long silent (the machine was stopped, the path went dead
    // while idle): the local peer is waiting now, and such a connection cannot end in a loop.
    if (changed || endedInDoubt_) continue;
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

// One keepalive frame, for a probe.
const net::const_buffer kProbe(kKeepaliveFrames, kHeaderSize);

// The local side of the client: datagrams from loopback senders, each batch onto the tunnel
// that stands at the moment (none: held for the next one, within bounds). A batch that leaves
// after the hub has been quiet a while takes a probe along. A failed write ends that tunnel, not
// this loop.
struct LocalSource {
  static constexpr bool kPicksSenders = true;
  Client& client;
  net::ip::udp::socket& udp;
  const std::atomic<std::shared_ptr<frameWriter<HubStream::Io>>>& cur;
  const std::atomic<int>& curSocket;
  ClientTunnel* const& tunnel;
  HeldDatagrams& held;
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
    auto w = cur.load();
    if (!w) {
      dropped(held.hold(frames, heldNow(client)));
      co_return true;
    }
    // The tunnel is the one w writes to (w keeps it alive) only while it still stands.
    ClientTunnel* t = tunnel;
    if (t && &t->writer != w.get()) t = nullptr;
    // Records as small as the uplink's pace asks (the session keeps them at least 2 KB).
    if (t) t->stream->tls().setRecordLimit(recordLimitFor(path.rate()));
    error_code ec;
    const auto now = ClientTunnel::Clock::now();
    if (t && t->holding && !t->probe.out()) {
      // Answered, and the keepalive activity has not yet sent what waited: it goes first.
      ec = co_await w->writeFrames(boost::beast::buffers_cat(t->release(), frames));
    } else if (t &&
               (t->holding || t->probe.doubted(now, [&] { return tcpFiguresOf(t->socket); }))) {
      // A path in doubt is not trusted with datagrams: they wait for the probe's answer, and
      // go first on the next tunnel if this one ends instead.
      t->holding = true;
      dropped(held.hold(frames, heldNow(client)));
      if (!t->probe.leaving(now)) co_return true;
      t->probing();
      ec = co_await w->writeFrames(kProbe);
      if (tunnel == t) t->probe.handed(tcpFiguresOf(t->socket));
    } else if (t && t->probe.leaving(now)) {
      t->probing();
      // The probe leaves in the same write: on the stream it is a keepalive frame after them.
      ec = co_await w->writeFrames(boost::beast::buffers_cat(frames, kProbe));
      if (tunnel == t) t->probe.handed(tcpFiguresOf(t->socket));
    } else {
      ec = co_await w->writeFrames(frames);
    }
    if (ec) w->watch().close();
    co_return true;
  }
  // Only the stop, which closes the socket, ends the loop; other failures are reported again by
  // the next wait if they last.
  bool keepGoing(const error_code& ec) const {
    return udp.is_open() && ec != net::error::operation_aborted && ec != net::error::bad_descriptor;
  }
};

// The local peer as a destination: the last loopback sender; until there is one, frames from
// the hub have nowhere to go. Every frame from the hub answers the connection's probe.
struct PeerSink {
  const std::atomic<std::shared_ptr<const udp::endpoint>>& peer;
  udp::socket& socket;
  StreamWatch& watch;
  ClientTunnel& tunnel;
  UdpSegmentation& segmentation;
  std::shared_ptr<const udp::endpoint> current;
  bool ready() {
    current = peer.load();
    return current != nullptr;
  }
  const udp::endpoint* to() const { return current.get(); }
  net::awaitable<void> send(DatagramBatch& batch) {
    tunnel.heard();
    return sendDatagrams(socket, batch, watch, segmentation);
  }
  net::awaitable<error_code> keepalives(unsigned) {
    tunnel.heard();
    co_return error_code{};
  }
};

static_assert(DatagramSource<LocalSource>);
static_assert(DatagramSink<PeerSink>);

}  // namespace

net::awaitable<void> Client::readUDP() {
  error_code ignored;
  udp->non_blocking(true, ignored);
  LocalSource source{*this, *udp, cur, curSocket, tunnel_, held_};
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
  const Duration interval = orDefault(KeepaliveInterval, kKeepaliveInterval);
  auto t = std::make_shared<ClientTunnel>(
      *this, held_, stream, orDefault(ProbeQuiet, PathProbe::kQuiet),
      orDefault(ProbeWait, PathProbe::kWait), orDefault(SilenceLimit, interval + kSilenceMargin));
  limitUnacknowledged(t->socket, kUnacknowledgedLimit);
  std::shared_ptr<frameWriter<HubStream::Io>> writer(t, &t->writer);
  cur.store(writer);
  curSocket.store(t->socket);
  tunnel_ = t.get();
  struct Cleanup {
    Client& c;
    std::shared_ptr<frameWriter<HubStream::Io>> w;
    ClientTunnel& t;
    ~Cleanup() {
      c.curSocket.store(-1);
      c.cur.compare_exchange_strong(w, nullptr);
      if (c.tunnel_ == &t) c.tunnel_ = nullptr;
      t.stream->close();
    }
  } cleanup{*this, writer, *t};

  // What waited for this tunnel goes first. readUDP holds nothing more while cur names it (until
  // it comes into doubt, which takes a silence far longer than this write), and the writer's lock,
  // taken before this suspends, puts what readUDP writes from now on behind.
  unsigned expired = 0;
  auto waited = held_.take(heldNow(*this), expired);
  if (expired > 0) Dropped.fetch_add(expired, std::memory_order_relaxed);
  if (!waited.empty())
    if (co_await t->writer.writeFrames(waited)) t->stream->close();

  auto& s = *stream;
  PeerSink sink{peer, *udp, s.watch(), *t, segmentation_, nullptr};
  auto reader = ownedReader(s.io(), s.buffer());
  // The two loops of the connection end together, and always through the frame loop: its end
  // cancels the keepalive, and a keepalive whose write failed has closed the stream under it.
  // The stop has one way in too: the stop watcher closes the stream that cur names, and cur
  // names this one before either loop starts.
  auto ended = co_await s.watch().guard(
      framesToDatagrams(reader, sink, orDefault(ReadTimeout, kReadTimeout)) ||
      keepalive(*t, interval));
  endedInDoubt_ =
      t->probe.doubted(ClientTunnel::Clock::now(), [&] { return tcpFiguresOf(t->socket); });
  if (ended.index() != 0) co_return Error(make_error_code(errc::closed));
  const error_code ec = std::get<0>(ended);
  // The kernel's limit is the same finding as the probe's: nothing came back.
  if (t->lost || ec == error_code(ETIMEDOUT, boost::system::system_category()))
    co_return Error(std::string(kPathLost), ec);
  co_return Error(ec);
}

}  // namespace vell
