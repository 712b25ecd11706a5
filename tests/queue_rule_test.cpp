// The entrance's queue rule (CoDel) on given sequences of sojourn times, with the clock given;
// and the entrance itself on a real socket: arrival times, and what it lets through.
#include "tunnel/queue_rule.hpp"

#include "client/path_queue.hpp"
#include "hub/front_queue.hpp"
#include "net/sock_diag.hpp"
#include "support/wait.hpp"
#include "tunnel/relay.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

namespace vell {

namespace net = boost::asio;
namespace {

using std::chrono::milliseconds;

// Datagrams taken every `every` ms from `from` to `to` ms (a single time when every is 0),
// `perStep` at each time, each having waited `sojourn` ms with `backlog` bytes behind it, each of
// `size` bytes with bulk beside it or not. An empty run stands for the queue found empty at
// `from`.
struct Run {
  int from, to, every, sojourn;
  size_t backlog = 64 * 1420;
  int perStep = 1;
  bool empty = false;
  size_t size = 1420;
  bool bulk = true;
};

struct RuleCase {
  const char* name;
  std::vector<Run> runs;
  std::vector<int> drops;  // the times, in ms, of the datagrams dropped
};

std::vector<int> dropsOf(const std::vector<Run>& runs) {
  QueueRule rule;
  std::vector<int> drops;
  for (const Run& r : runs) {
    if (r.empty) {
      rule.empty();
      continue;
    }
    for (int t = r.from; t <= r.to; t += (r.every > 0 ? r.every : r.to - r.from + 1))
      for (int i = 0; i < r.perStep; ++i)
        if (rule.drop(milliseconds(r.sojourn), milliseconds(t), r.backlog,
                      QueueRule::spares(r.size, r.bulk)))
          drops.push_back(t);
  }
  return drops;
}

TEST(QueueRuleTest, DecisionsOnSojournSequences) {
  const RuleCase cases[] = {
      {"a standing queue: one drop after an interval, then faster by the square root",
       {{0, 400, 10, 10}},
       {100, 200, 280, 330, 380}},
      {"a burst that drains within the interval passes whole",
       {{0, 90, 10, 40}, {100, 400, 10, 2}},
       {}},
      {"a sojourn at the target counts as above it", {{0, 100, 10, 5}}, {100}},
      {"one datagram below the target restarts the interval",
       {{0, 90, 10, 10}, {95, 95, 0, 4}, {100, 200, 10, 10}},
       {200}},
      {"at most one datagram waiting is never a standing queue", {{0, 400, 10, 50, 1400}}, {}},
      {"the drops stop as soon as the queue is below the target",
       {{0, 210, 10, 10}, {220, 600, 10, 3}},
       {100, 200}},
      {"a queue back soon after resumes at the rate that controlled it",
       {{0, 350, 10, 10}, {360, 390, 10, 1}, {400, 660, 10, 10}},
       {100, 200, 280, 330, 500, 560, 610, 660}},
      {"a queue back much later starts again from one drop per interval",
       {{0, 350, 10, 10}, {360, 2400, 10, 1}, {2410, 2610, 10, 10}},
       {100, 200, 280, 330, 2510, 2610}},
      {"datagrams taken together after a long wait are dropped until the law catches up",
       {{0, 200, 10, 10}, {600, 600, 0, 20, 64 * 1420, 10}},
       {100, 200, 600, 600, 600, 600, 600, 600, 600, 600}},
      {"a small datagram beside bulk is spared: the drop falls on the next large one",
       {{0, 90, 10, 10}, {100, 100, 0, 10, 64 * 1420, 1, false, 100}, {105, 405, 10, 10}},
       {105, 205, 285, 335, 385}},
      {"a small datagram beside bulk is spared in the drop state too",
       {{0, 190, 10, 10}, {200, 200, 0, 10, 64 * 1420, 1, false, 320}, {201, 201, 0, 10}},
       {100, 201}},
      {"a datagram just over the small size is not spared",
       {{0, 90, 10, 10}, {100, 100, 0, 10, 64 * 1420, 1, false, 321}},
       {100}},
      {"a standing queue of small datagrams alone is dropped from as any",
       {{0, 400, 10, 10, 64 * 100, 1, false, 100, false}},
       {100, 200, 280, 330, 380}},
      {"a standing queue past the limit loses every datagram over it, besides the law's drops",
       {{0, 90, 10, 10}, {100, 140, 10, 40}, {150, 200, 10, 10}},
       {100, 110, 120, 130, 140, 200}},
      {"a sojourn at the limit counts as past it",
       {{0, 90, 10, 10}, {100, 120, 10, 30}},
       {100, 110, 120}},
      {"past the limit, datagrams taken together are each dropped",
       {{0, 190, 10, 10}, {210, 210, 0, 45, 64 * 1420, 3}},
       {100, 210, 210, 210}},
      {"past the limit, a small datagram beside bulk is still spared",
       {{0, 100, 10, 10}, {105, 105, 0, 40, 64 * 1420, 1, false, 100}},
       {100}},
      {"an empty queue ends the drop state and the interval",
       {{0, 150, 10, 10}, {160, 0, 0, 0, 0, 1, true}, {170, 300, 10, 10}},
       {100, 270}},
  };
  for (const RuleCase& c : cases) EXPECT_EQ(dropsOf(c.runs), c.drops) << c.name;
}

// A loopback address of its own for a test's client (127.0.0.0/8 is all this host's): a busy
// host's other connections then never share the client's end by chance.
net::ip::address_v4 ownLoopbackAddress() {
  std::random_device r;
  return net::ip::address_v4((127u << 24) | (1 + r() % 254) << 16 | (1 + r() % 254) << 8 |
                             (1 + r() % 254));
}

Duration realNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A watched entrance stamps a round's first datagram with its arrival, takes a burst and the
// largest datagram whole, and frames what nobody waited long for byte for byte, the rule in place.
TEST(EntranceTest, DatagramsArriveStampedAndLeaveAsTheyCame) {
  using net::ip::udp;
  net::io_context io;
  const udp::endpoint loopback(net::ip::address_v4::loopback(), 0);
  udp::socket in(io, loopback), out(io, loopback);
  watchEntrance(in);
  in.non_blocking(true);
  out.connect(in.local_endpoint());
  std::vector<std::string> sent;
  // Twenty of 1 and of 1420 bytes, and one of 65507, the most an IPv4 datagram holds.
  for (auto [size, count] : {std::pair{1, 20}, std::pair{1420, 20}, std::pair{65507, 1}})
    for (int i = 0; i < count; ++i) sent.emplace_back(size_t(size), char('a' + sent.size() % 26));

  const Duration before = realNow();
  for (const auto& d : sent) out.send(net::buffer(d));
  QueueRule rule;
  auto area = Borrowed<DatagramArea>::take();
  auto got = receiveDatagrams(in, *area, FromConnectedPeer{}, &rule);
  const Duration after = realNow();

  std::string want, framed;
  for (const auto& d : sent) {
    uint8_t h[kHeaderSize];
    encodeHeader(d.size(), h);
    want.push_back(char(h[0]));
    want.push_back(char(h[1]));
    want += d;
  }
  for (size_t i = 0; i < got.buffers; ++i)
    framed.append(static_cast<const char*>(area->frames[i].data()), area->frames[i].size());
  EXPECT_TRUE(framed == want) << framed.size() << " bytes framed of " << want.size();
  EXPECT_EQ(got.frames, sent.size());
  EXPECT_GE(area->firstArrival(), before);
  EXPECT_LE(area->firstArrival(), after);
  EXPECT_FALSE(rule.dropping());
}

// The queue a connection keeps on its path, from the kernel's figures: none to speak of on an
// unloaded loopback connection once data has crossed it, and nothing for a socket that is not TCP.
TEST(EntranceTest, PathQueueReadsTheKernelsRoundTrips) {
  using net::ip::tcp;
  net::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  tcp::socket a(io), b(io);
  a.connect(listener.local_endpoint());
  listener.accept(b);
  char byte = 'x';
  for (int i = 0; i < 20; ++i) {
    net::write(a, net::buffer(&byte, 1));
    net::read(b, net::buffer(&byte, 1));
    net::write(b, net::buffer(&byte, 1));
    net::read(a, net::buffer(&byte, 1));
  }
  auto figures = tcpFiguresOf(a.native_handle());
  ASSERT_TRUE(figures);
  EXPECT_GT(figures->leastRttUs, 0u);
  const Duration d = pathQueueOf(*figures).delay;
  EXPECT_GE(d, Duration{0});
  EXPECT_LT(d, std::chrono::milliseconds(100));
  net::ip::udp::socket u(io, net::ip::udp::endpoint(net::ip::address_v4::loopback(), 0));
  EXPECT_FALSE(tcpFiguresOf(u.native_handle()));
  EXPECT_FALSE(tcpFiguresOf(-1));

  // The client's reading of the same figures: a peer that stops reading leaves bytes unsent,
  // and they are a queue beyond the entrance; no connection, no queue.
  PathQueue path;
  EXPECT_EQ(path.sample(-1).bytes, 0u);
  a.non_blocking(true);
  const std::string block(64 * 1024, 'x');
  boost::system::error_code ec;
  while (!ec) a.write_some(net::buffer(block), ec);
  EXPECT_TRUE(test::eventually([&] { return path.sample(a.native_handle()).bytes > 0; }));
}

// A connection's queue on its path: the round trip above the least one while something is in
// flight or unsent, and its unsent bytes at its delivery rate; nothing at all once it holds
// nothing, however high its last round trip was (a rule that dropped on that figure would hold
// the connection idle and the figure stale).
TEST(EntranceTest, PathQueueStandsOnlyWhileTheConnectionHoldsBytes) {
  struct Case {
    TcpFigures f;
    int64_t wantUs;
    size_t wantBytes;
  };
  const Case cases[] = {
      {{.srttUs = 25'000, .leastRttUs = 2'000, .unackedSegments = 40}, 23'000, 0},
      // What is in flight while the path keeps a queue stands in that queue too.
      {{.srttUs = 25'000, .leastRttUs = 2'000, .unackedSegments = 40, .mss = 1448},
       23'000,
       40 * 1448},
      {{.srttUs = 2'000, .leastRttUs = 2'000, .unackedSegments = 40, .mss = 1448}, 0, 0},
      {{.srttUs = 25'000, .leastRttUs = 2'000, .notsentBytes = 9000}, 23'000, 9000},
      {{.srttUs = 25'000, .leastRttUs = 2'000}, 0, 0},  // idle: the round trip is stale
      {{.srttUs = 1'000, .leastRttUs = 2'000, .unackedSegments = 3}, 0, 0},
      {{.srttUs = 25'000, .leastRttUs = 0, .unackedSegments = 3}, 0, 0},  // no least one yet
      // Unsent bytes wait as long as the connection takes to deliver them.
      {{.srttUs = 3'000, .leastRttUs = 2'000, .notsentBytes = 25'000, .deliveryRate = 2'500'000},
       11'000,
       25'000},
      {{.srttUs = 9'000, .leastRttUs = 2'000, .notsentBytes = 25'000, .deliveryRate = 1'000},
       1'000'000,
       25'000},  // never more than a second
  };
  for (const auto& c : cases) {
    auto q = pathQueueOf(c.f);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(q.delay).count(), c.wantUs)
        << c.f.srttUs << " " << c.f.unackedSegments << " " << c.f.notsentBytes;
    EXPECT_EQ(q.bytes, c.wantBytes);
  }
}

// Writes to sender until its socket is full, with the receiver reading nothing; gives the bytes
// the receiver holds once it has stopped taking more (0 when it never did).
int fillWhileTheReceiverTakes(net::ip::tcp::socket& sender, net::ip::tcp::socket& receiver,
                              const std::string& block) {
  sender.non_blocking(true);
  boost::system::error_code ec;
  while (!ec) sender.write_some(net::buffer(block), ec);
  if (ec != net::error::would_block) return 0;
  int holds = 0;
  bool still = test::eventually([&] {
    int now = 0;
    ::ioctl(receiver.native_handle(), FIONREAD, &now);
    std::swap(now, holds);
    return holds > 0 && holds == now;
  });
  return still ? holds : 0;
}

// The uplink's pace that sizes the client's records: the most the connection delivered in about
// the last second, since a sample taken while the tunnel had little to send is only a floor; a
// new connection starts afresh, and a connection without figures has no known pace.
TEST(EntranceTest, PathQueueKeepsTheMostTheUplinkDeliveredForASecond) {
  using namespace std::chrono_literals;
  struct Step {
    int socket;
    std::optional<uint64_t> rate;  // the kernel's delivery rate; none: no figures
    std::chrono::milliseconds at;
    uint64_t want;
  };
  const Step steps[] = {
      {5, 2'500'000, 0ms, 2'500'000},    // 20 Mbit/s
      {5, 125'000, 100ms, 2'500'000},    // a sample while little was sent
      {5, 3'000'000, 200ms, 3'000'000},  // more: taken at once
      {5, 125'000, 1300ms, 125'000},     // a second past the most: the pace now
      {6, 50'000, 1310ms, 50'000},       // another connection starts afresh
      {6, std::nullopt, 2400ms, 0},      // no figures: unknown
  };
  PathQueue q;
  const auto start = std::chrono::steady_clock::now();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    std::optional<TcpFigures> f;
    if (s.rate) f = TcpFigures{.leastRttUs = 1000, .deliveryRate = *s.rate};
    q.take(s.socket, f, start + s.at);
    EXPECT_EQ(q.rate(), s.want);
  }
  // What each pace asks of a record: a millisecond's worth, no limit while it is unknown.
  EXPECT_EQ(recordLimitFor(2'500'000), 2500u);
  EXPECT_EQ(recordLimitFor(0), SIZE_MAX);
}

// The front's queue as the hub reads it: a receiver that stops reading holds what it took, and
// once its buffer is what bounds its window, the window shrinks by that much (by somewhat less
// while the buffer has room beyond the window: the reading is a lower bound). Once it reads
// again the queue is gone.
TEST(EntranceTest, FrontQueueReadsWhatTheReceiverHolds) {
  using net::ip::tcp;
  net::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  // A fixed buffer: the receiver's window then only moves with what it holds.
  listener.set_option(net::socket_base::receive_buffer_size(64 * 1024));
  tcp::socket hub(io), front(io);
  hub.connect(listener.local_endpoint());
  listener.accept(front);
  const std::string block(64 * 1024, 'x');
  std::string in(512 * 1024, '\0');
  for (int i = 0; i < 16; ++i) {  // the window opens to its widest
    net::write(hub, net::buffer(block));
    net::read(front, net::buffer(in.data(), block.size()));
  }
  auto acked = [&] {
    int queued = -1;
    return ::ioctl(hub.native_handle(), SIOCOUTQ, &queued) == 0 && queued == 0;
  };
  ASSERT_TRUE(test::eventually(acked));
  FrontQueue queue;
  EXPECT_EQ(queue.sample(hub.native_handle()).bytes, 0u);

  // As much as the receiver takes, without its reading any.
  const int holds = fillWhileTheReceiverTakes(hub, front, block);
  ASSERT_GT(holds, 0);
  size_t seen = 0;
  EXPECT_TRUE(test::eventually([&] {
    seen = queue.sample(hub.native_handle()).bytes;
    return seen >= size_t(holds) / 2;
  })) << seen
      << " of " << holds;

  // The receiver reads it all, the rest of the sender's bytes with it.
  front.non_blocking(true);
  boost::system::error_code ec;
  ASSERT_TRUE(test::eventually([&] {
    front.read_some(net::buffer(in), ec);
    return acked();
  }));
  hub.non_blocking(false);
  net::write(hub, net::buffer("y", 1));  // its acknowledgement brings the window as it is now
  EXPECT_TRUE(test::eventually([&] {
    front.read_some(net::buffer(in), ec);
    seen = queue.sample(hub.native_handle()).bytes;
    return seen < 4096;
  })) << seen;
}

// A window that narrowed while the front holds nothing is no queue: after a transfer the front's
// buffer may be tuned down and its window stay narrower than the widest it offered, and light
// traffic after it must not count as waiting behind bytes that are not there. What the front
// holds once it stops reading still counts, in full.
TEST(EntranceTest, FrontQueueCountsOnlyWhatTheFrontHoldsNow) {
  using net::ip::tcp;
  net::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  tcp::socket hub(io), front(io);
  hub.connect(listener.local_endpoint());
  listener.accept(front);
  FrontQueue queue;
  auto sampleAfterAWhile = [&] {
    std::this_thread::sleep_for(QueueRule::kQueueSampleEvery + milliseconds(1));
    return queue.sample(hub.native_handle());
  };
  const std::string block(256 * 1024, 'x');
  std::string in(1024 * 1024, '\0');
  for (int i = 0; i < 40; ++i) {  // a transfer: the window opens to its widest
    net::write(hub, net::buffer(block));
    net::read(front, net::buffer(in.data(), block.size()));
    if (i % 8 == 0) sampleAfterAWhile();
  }
  const uint32_t widest = *tcpFiguresOf(hub.native_handle())->peerWindow;
  front.set_option(net::socket_base::receive_buffer_size(32 * 1024));
  const std::string small(1400, 's');
  for (int i = 0; i < 1000; ++i) {  // the window narrows as bytes come, to what the buffer holds
    net::write(hub, net::buffer(small));
    net::read(front, net::buffer(in.data(), small.size()));
  }
  const std::string ping(160, 'p');
  uint32_t window = widest;
  for (int i = 0; i < 40; ++i) {  // light traffic, each datagram read as it comes
    net::write(hub, net::buffer(ping));
    net::read(front, net::buffer(in.data(), ping.size()));
    const QueueBeyond q = sampleAfterAWhile();
    window = *tcpFiguresOf(hub.native_handle())->peerWindow;
    EXPECT_EQ(q.bytes, 0u) << "window " << window << " of " << widest;
    EXPECT_EQ(q.delay, Duration{0});
  }
  EXPECT_LT(window + 16 * 1024, widest) << "the window must have narrowed for this test";

  // The front stops reading: what it takes is held, and counted.
  const int holds = fillWhileTheReceiverTakes(hub, front, block);
  ASSERT_GT(holds, 0);
  EXPECT_EQ(unreadBytesOf(tcpSocketBetween(front.local_endpoint(), front.remote_endpoint())),
            uint32_t(holds));
  size_t seen = 0;
  EXPECT_TRUE(test::eventually([&] {
    seen = queue.sample(hub.native_handle()).bytes;
    return seen >= size_t(holds);
  })) << seen
      << " of " << holds;
}

// The front's own connection to a client that has stopped reading, found among the host's
// connections by the client's end: what it has not sent counts in the hub's queue beyond, once
// the tunnel has carried enough toward the client; a connection that is gone counts no more.
TEST(EntranceTest, FrontQueueCountsTheFrontsConnectionToTheClient) {
  using net::ip::tcp;
  net::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  tcp::socket hub(io), front(io), client(io), toClient(io);
  hub.connect(listener.local_endpoint());
  listener.accept(front);
  client.open(tcp::v4());
  client.bind(tcp::endpoint(ownLoopbackAddress(), 0));
  client.connect(listener.local_endpoint());
  listener.accept(toClient);

  EXPECT_FALSE(findTcpSocketTo(tcp::endpoint(net::ip::address_v4::loopback(), 1)));
  auto found = findTcpSocketTo(client.local_endpoint());
  ASSERT_TRUE(found);
  EXPECT_EQ(ntohs(found->id.idiag_sport), listener.local_endpoint().port());
  EXPECT_TRUE(tcpFiguresOf(*found));

  // The front fills its connection to the client, who reads nothing.
  toClient.non_blocking(true);
  const std::string block(64 * 1024, 'x');
  boost::system::error_code ec;
  while (!ec) toClient.write_some(net::buffer(block), ec);
  ASSERT_EQ(ec, net::error::would_block);

  FrontQueue queue(client.local_endpoint());
  std::string in(block.size(), '\0');
  auto carry = [&](size_t bytes) {  // the tunnel's bytes pass through the front at once
    for (size_t n = 0; n < bytes; n += block.size()) {
      net::write(hub, net::buffer(block));
      net::read(front, net::buffer(in));
    }
  };
  carry(64 * 1024);
  EXPECT_TRUE(test::eventually([&] { return queue.sample(hub.native_handle()).bytes == 0; }));
  carry(512 * 1024);  // past the point where the hub looks for the front's connection
  size_t sample = 0;
  EXPECT_TRUE(test::eventually([&] {
    sample = queue.sample(hub.native_handle()).bytes;
    return sample >= 64 * 1024;
  })) << sample;

  toClient.close();
  EXPECT_FALSE(tcpFiguresOf(*found));
  EXPECT_TRUE(test::eventually([&] { return queue.sample(hub.native_handle()).bytes < 4096; }));
}

// A client's connection is found by its far end, whichever of the host's near ends it reached:
// the first through a near end found by walking the connections, the next ones through the same
// near end asked for by name, and one through another near end by walking again. A connection
// no longer established is not found either way.
TEST(EntranceTest, EachConnectionIsFoundByItsFarEnd) {
  using net::ip::tcp;
  net::io_context io;
  const auto v4 = net::ip::address_v4::loopback();
  const auto v6 = net::ip::address_v6::loopback();
  tcp::acceptor first(io, tcp::endpoint(v4, 0)), second(io, tcp::endpoint(v4, 0));
  tcp::acceptor sixOnly(io, tcp::endpoint(v6, 0));
  // Listening on IPv6 for both families, as Caddy does: an IPv4 client arrives mapped.
  tcp::acceptor both(io, tcp::v6());
  both.set_option(net::ip::v6_only(false));
  both.bind(tcp::endpoint(net::ip::address_v6::any(), 0));
  both.listen();
  struct Case {
    const char* name;
    tcp::acceptor& listener;
    net::ip::address to;
  };
  const Case cases[] = {
      {"first near end, walked", first, v4},
      {"first near end, by name", first, v4},
      {"another near end", second, v4},
      {"first again", first, v4},
      {"IPv6", sixOnly, v6},
      {"IPv4 mapped into IPv6", both, v4},
      {"IPv4 mapped, by name", both, v4},
  };
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_unique<tcp::socket>(io);
    auto accepted = std::make_unique<tcp::socket>(io);
    client->open(c.to.is_v6() ? tcp::v6() : tcp::v4());
    if (c.to.is_v4()) client->bind(tcp::endpoint(ownLoopbackAddress(), 0));
    client->connect(tcp::endpoint(c.to, c.listener.local_endpoint().port()));
    c.listener.accept(*accepted);
    auto found = findTcpSocketTo(client->local_endpoint());
    ASSERT_TRUE(found);
    EXPECT_EQ(ntohs(found->id.idiag_sport), c.listener.local_endpoint().port());
    EXPECT_EQ(ntohs(found->id.idiag_dport), client->local_endpoint().port());
    EXPECT_TRUE(tcpFiguresOf(*found));
    // The near end closes first: its connection is no longer established.
    const auto far = client->local_endpoint();
    accepted->close();
    EXPECT_FALSE(findTcpSocketTo(far));
    held.push_back(std::move(client));
  }
}

// One client port may reach several of the host's near ends at once: its far end then names
// more than one connection. The one at a near end found before is asked for by both ends; among
// near ends never seen, none is picked by guess.
TEST(EntranceTest, AFarEndOfSeveralConnectionsIsNamedOnlyByBothEnds) {
  using net::ip::tcp;
  net::io_context io;
  const auto from = tcp::endpoint(ownLoopbackAddress(), 0);
  const auto v4 = net::ip::address_v4::loopback();
  tcp::acceptor known(io, tcp::endpoint(v4, 0)), unseen(io, tcp::endpoint(v4, 0)),
      another(io, tcp::endpoint(v4, 0));
  std::vector<std::unique_ptr<tcp::socket>> held;
  auto connect = [&](tcp::acceptor& to, tcp::endpoint at) {
    auto client = std::make_unique<tcp::socket>(io);
    client->open(tcp::v4());
    client->set_option(tcp::socket::reuse_address(true));
    client->bind(at);
    client->connect(to.local_endpoint());
    auto accepted = std::make_unique<tcp::socket>(io);
    to.accept(*accepted);
    at = client->local_endpoint();
    held.push_back(std::move(client));
    held.push_back(std::move(accepted));
    return at;
  };
  // The near end `known` is learned from a connection of its own.
  const auto learnt = connect(known, from);
  ASSERT_TRUE(findTcpSocketTo(learnt));

  const auto shared = connect(unseen, tcp::endpoint(from.address(), 0));
  connect(another, shared);               // the same client end, to another near end
  EXPECT_FALSE(findTcpSocketTo(shared));  // two near ends never seen: none is guessed
  connect(known, shared);
  auto found = findTcpSocketTo(shared);
  ASSERT_TRUE(found);
  EXPECT_EQ(ntohs(found->id.idiag_sport), known.local_endpoint().port());
}

}  // namespace
}  // namespace vell
