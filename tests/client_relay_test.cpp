// The supervisor and the relay against the echoing test hub: datagrams both ways through the
// loopback socket, reconnection and its pauses, the read limit, and many reconnect cycles.
#include "client/client.hpp"
#include "support/certs.hpp"
#include "support/client_fixture.hpp"
#include "support/manual_clock.hpp"
#include "support/sockets.hpp"
#include "support/test_hub.hpp"
#include "support/wait.hpp"
#include "tunnel/relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <thread>
#include <vector>

#include <poll.h>

namespace vell {

namespace net = boost::asio;
namespace {

using namespace std::chrono_literals;
using net::ip::udp;
using test::HubBehaviour;
using test::testCerts;
using test::TestHub;

class RelayTest : public ::testing::Test, public test::ClientFixture {
 protected:
  void start(const std::string& hub) {
    client.Hub = hub;
    client.Insecure = true;
    ASSERT_FALSE(client.Bind(executor()));
    startRun();
  }
  bool connected(int n) {
    return waitLines([&](const auto& ls) {
      return std::count(ls.begin(), ls.end(), "connected to " + client.Hub + " over TCP") >= n;
    });
  }
};

// The next datagram that reaches WireGuard's side, waiting at most 3 s unless told.
std::optional<std::string> receiveOne(udp::socket& wg, std::chrono::milliseconds wait = 3s) {
  pollfd p{wg.native_handle(), POLLIN, 0};
  if (poll(&p, 1, int(wait.count())) != 1) return std::nullopt;
  std::string got(kMaxDatagram, '\0');
  got.resize(wg.receive(net::buffer(got)));
  return got;
}

// Sends one datagram from WireGuard's side and reads what comes back, with a bounded wait.
std::optional<std::string> roundTrip(udp::socket& wg, const udp::endpoint& to,
                                     const std::string& datagram) {
  wg.send_to(net::buffer(datagram), to);
  return receiveOne(wg);
}

// WireGuard's side of the client: a loopback socket with room for a whole burst of echoes.
udp::socket wireGuardSide(net::io_context& io) {
  udp::socket wg(io, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  wg.set_option(net::socket_base::receive_buffer_size(4 << 20));
  return wg;
}

// One receive below the client: an unconnected socket that two senders share, with an accept
// that takes only one of them. Every non-empty datagram is offered with its true sender; empty
// and refused ones leave no frame and no gap, whatever room the others took.
TEST(ReceiveDatagrams, AcceptPicksPerDatagramAndTheOrderHolds) {
  constexpr size_t kInline = DatagramArea::kInline;
  struct Sent {
    bool fromA;
    size_t size;
  };
  const Sent sent[] = {{true, 1},       {false, 5},           {true, kInline - 1}, {true, 0},
                       {true, kInline}, {false, kInline + 1}, {true, kInline + 1}, {false, 0},
                       {true, 40000},   {false, 3},           {true, 2},           {false, 40000}};
  for (const char* loopback : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(loopback);
    net::io_context io;
    const udp::endpoint any(net::ip::make_address(loopback), 0);
    udp::socket in(io, any), a(io, any), b(io, any);
    std::string want;
    std::vector<udp::endpoint> wantOffered;
    for (size_t i = 0; i < std::size(sent); ++i) {
      std::string d(sent[i].size, char('a' + i));
      udp::socket& from = sent[i].fromA ? a : b;
      from.send_to(net::buffer(d), in.local_endpoint());
      if (d.empty()) continue;
      wantOffered.push_back(from.local_endpoint());
      if (sent[i].fromA) want += test::frame(d);
    }

    std::string got;
    std::vector<udp::endpoint> offered;
    auto area = Borrowed<DatagramArea>::take();
    while (offered.size() < wantOffered.size()) {
      auto r = receiveDatagrams(in, *area, [&](const udp::endpoint& sender, size_t n) {
        EXPECT_GT(n, 0u);
        offered.push_back(sender);
        return sender == a.local_endpoint();
      });
      for (size_t k = 0; k < r.buffers; ++k)
        got.append(static_cast<const char*>(area->frames[k].data()), area->frames[k].size());
      if (!r.ec) continue;
      ASSERT_EQ(r.ec, net::error::would_block);
      pollfd p{in.native_handle(), POLLIN, 0};
      if (poll(&p, 1, 1000) != 1) break;
    }
    EXPECT_EQ(offered, wantOffered);
    EXPECT_TRUE(got == want) << got.size() << " bytes of frames, want " << want.size();
  }
}

// Which local datagrams the client relays: non-empty ones from a loopback sender, IPv4 or
// IPv4-mapped.
TEST(ClientAccept, TakesNonEmptyDatagramsFromLoopbackOnly) {
  struct Case {
    const char* sender;
    size_t size;
    bool taken;
  };
  const Case cases[] = {{"127.0.0.1", 1, true},        {"127.0.0.1", 0, false},
                        {"127.9.8.7", 1400, true},     {"10.0.0.1", 1, false},
                        {"::ffff:127.0.0.1", 1, true}, {"::ffff:10.0.0.1", 1, false}};
  Client client;
  for (const auto& c : cases)
    EXPECT_EQ(client.accept({net::ip::make_address(c.sender), 5000}, c.size), c.taken)
        << c.sender << " " << c.size;
}

TEST_F(RelayTest, DatagramsOfEverySizeCrossBothWays) {
  TestHub hub(testCerts().self);
  start(hub.hub());
  ASSERT_TRUE(connected(1));
  net::io_context io;
  udp::socket wg(io, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  // 65507 bytes is the most that one IPv4 UDP datagram carries.
  constexpr size_t kInline = DatagramArea::kInline;
  for (size_t size : {size_t(1), size_t(2), size_t(1380), kInline - 1, kInline, kInline + 1,
                      size_t(4097), size_t(65507)}) {
    std::string d(size, '\0');
    std::iota(d.begin(), d.end(), char(size));
    auto back = roundTrip(wg, client.localEndpoint(), d);
    ASSERT_TRUE(back) << size;
    EXPECT_EQ(*back, d) << size;
  }
  EXPECT_EQ(client.Connects.load(), 1);
  EXPECT_TRUE(stopRun());
}

TEST_F(RelayTest, ABurstArrivesWholeAndInOrder) {
  // Datagrams that are ready together leave in one write; each must still come back as its own
  // datagram, whole, in the order sent. The queue rule at the entrance may drop from a round that
  // a loaded machine kept waiting, as a router would: every datagram missing must be one that the
  // client counted as dropped there.
  TestHub hub(testCerts().self);
  start(hub.hub());
  ASSERT_TRUE(connected(1));
  net::io_context io;
  udp::socket wg = wireGuardSide(io);
  ASSERT_TRUE(roundTrip(wg, client.localEndpoint(), "first"));  // the client learns its peer
  // Rounds of 20 stay well inside the sockets' default buffers, so nothing is lost on the way.
  for (int round = 0; round < 10; ++round) {
    const int64_t droppedBefore = client.Dropped.load();
    std::vector<std::string> sent;
    for (int i = 0; i < 20; ++i) {
      int k = round * 20 + i;
      std::string d(1 + (k * 997) % 3000, char('a' + k % 26));
      d.replace(0, std::min(d.size(), size_t(4)), std::to_string(1000 + k).substr(0, d.size()));
      wg.send_to(net::buffer(d), client.localEndpoint());
      sent.push_back(d);
    }
    size_t next = 0, received = 0;
    auto accounted = [&] { return received + size_t(client.Dropped.load() - droppedBefore); };
    while (accounted() < sent.size()) {
      auto got = receiveOne(wg);
      if (!got) break;
      auto at = std::find(sent.begin() + long(next), sent.end(), *got);
      ASSERT_NE(at, sent.end()) << "round " << round << ": a datagram out of order or cut";
      next = size_t(at - sent.begin()) + 1;
      ++received;
    }
    ASSERT_EQ(accounted(), sent.size()) << "round " << round << ": datagrams lost uncounted";
  }
  EXPECT_TRUE(stopRun());
}

// The client's entrance through its own relay with a queue beyond it, scripted in place of the
// kernel's figures of its uplink: while the queue stands, the entrance drops large datagrams and
// never a small one; once it is gone, light traffic loses nothing. The echoing hub sends back
// every datagram that passed.
TEST_F(RelayTest, TheEntranceDropsFromAQueueBeyondItAndSparesSmallDatagrams) {
  std::atomic<bool> standing{true};
  client.Beyond = [&](int socket) {
    return standing && socket >= 0 ? QueueBeyond{20ms, 64 * 1024} : QueueBeyond{};
  };
  TestHub hub(testCerts().self);
  start(hub.hub());
  ASSERT_TRUE(connected(1));
  net::io_context io;
  udp::socket wg = wireGuardSide(io);
  ASSERT_TRUE(roundTrip(wg, client.localEndpoint(), "first"));  // the client learns its peer
  // WireGuard's side sends 1 ms apart, 1000 bytes and every tenth 100, and counts what comes
  // back meanwhile and until the echoes stop.
  size_t smallSent = 0, largeSent = 0, smallBack = 0, largeBack = 0;
  wg.non_blocking(true);
  auto collect = [&] {
    std::string got(kMaxDatagram, '\0');
    boost::system::error_code ec;
    for (;;) {
      size_t n = wg.receive(net::buffer(got), 0, ec);
      if (ec) return;
      ++(n <= QueueRule::kSmallDatagram ? smallBack : largeBack);
    }
  };
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < 600; ++i) {
    const bool small = i % 10 == 5;
    wg.send_to(net::buffer(std::string(small ? 100 : 1000, 's')), client.localEndpoint());
    ++(small ? smallSent : largeSent);
    collect();
    next += 1ms;
    std::this_thread::sleep_until(next);
  }
  test::eventually([&] {
    collect();
    return smallBack + largeBack + size_t(client.Dropped.load()) >= smallSent + largeSent;
  });
  EXPECT_GT(client.Dropped.load(), 0);
  EXPECT_EQ(smallBack, smallSent) << "a small datagram was dropped beside large ones";
  EXPECT_EQ(largeBack + size_t(client.Dropped.load()), largeSent);

  standing = false;
  const int64_t dropped = client.Dropped.load();
  largeBack = 0;
  for (int i = 0; i < 20; ++i) {
    wg.send_to(net::buffer(std::string(1000, 'l')), client.localEndpoint());
    std::this_thread::sleep_for(10ms);
    collect();
  }
  test::eventually([&] {
    collect();
    return largeBack >= 20;
  });
  EXPECT_EQ(largeBack, 20u);
  EXPECT_EQ(client.Dropped.load(), dropped);
  EXPECT_TRUE(stopRun());
}

TEST_F(RelayTest, AnswersGoToTheLastSenderAndEmptyDatagramsAreNotRelayed) {
  TestHub hub(testCerts().self);
  start(hub.hub());
  ASSERT_TRUE(connected(1));
  net::io_context io;
  udp::socket a(io, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  udp::socket b(io, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  EXPECT_EQ(roundTrip(a, client.localEndpoint(), "from a"), "from a");
  // An empty datagram would read as a keepalive frame; it is dropped and teaches no peer.
  b.send_to(net::buffer(std::string()), client.localEndpoint());
  EXPECT_EQ(roundTrip(a, client.localEndpoint(), "a again"), "a again");
  // A new sender becomes the peer: the echo goes to it, and nothing more to the old one.
  EXPECT_EQ(roundTrip(b, client.localEndpoint(), "from b"), "from b");
  pollfd p{a.native_handle(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0);
  EXPECT_TRUE(stopRun());
}

TEST_F(RelayTest, ReconnectsAfterTheHubCloses) {
  TestHub hub(testCerts().self);
  client.AfterConnection = 10ms;
  start(hub.hub());
  ASSERT_TRUE(connected(1));
  hub.closeAll();
  ASSERT_TRUE(connected(2));
  auto ls = lines();
  EXPECT_EQ(ls[1], "connection to " + client.Hub + " ended: EOF");
  EXPECT_EQ(client.Connects.load(), 2);
  // The peer learned before survives the reconnection.
  net::io_context io;
  udp::socket wg(io, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  EXPECT_EQ(roundTrip(wg, client.localEndpoint(), "after"), "after");
  EXPECT_TRUE(stopRun());
  EXPECT_EQ(lines().size(), 3u);  // nothing logged at the stop
}

TEST_F(RelayTest, FailedTriesPauseOnTheDoublingSchedule) {
  test::HeldPort refusing;
  std::string hub = refusing.address();
  std::vector<Duration> waited;
  client.PauseWait = [&](Duration d) {
    waited.push_back(d);
    return d / 1000;
  };
  start(hub);
  ASSERT_TRUE(waitLines([](const auto& ls) { return ls.size() >= 8; }));
  EXPECT_TRUE(stopRun());
  const char* pauses[] = {"1s", "2s", "4s", "8s", "16s", "30s", "30s", "30s"};
  auto ls = lines();
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_TRUE(ls[i].starts_with("cannot reach " + hub + " over TCP: ")) << ls[i];
    EXPECT_TRUE(ls[i].ends_with(std::string("(next try in ") + pauses[i] + ")")) << ls[i];
  }
}

TEST_F(RelayTest, SilentHubEndsTheConnectionAtTheReadLimit) {
  TestHub hub(testCerts().self, HubBehaviour::at(HubBehaviour::kSilent));
  client.ReadTimeout = 300ms;
  client.KeepaliveInterval = 50ms;  // keepalives going out do not count as frames coming in
  client.AfterConnection = 10ms;
  start(hub.hub());
  ASSERT_TRUE(connected(2));
  EXPECT_EQ(lines()[1], "connection to " + client.Hub + " ended: i/o timeout");
  EXPECT_TRUE(stopRun());
}

TEST_F(RelayTest, StopWhilePausingEndsRunAtOnce) {
  test::HeldPort refusing;
  std::string hub = refusing.address();
  start(hub);
  ASSERT_TRUE(waitLines([](const auto& ls) { return ls.size() == 1; }));
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(stopRun(500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 500ms);
  EXPECT_EQ(lines().size(), 1u);
}

// Many short connections, each ended by the hub: under the sanitizers this shows that no
// connection, writer or activity outlives its use or races with another.
TEST_F(RelayTest, HundredReconnectCycles) {
  HubBehaviour b = HubBehaviour::at(HubBehaviour::kCloseAfterAnswer);
  b.afterAnswer = std::string("\x00\x01x", 3);
  TestHub hub(testCerts().self, b);
  client.AfterConnection = 1ms;
  start(hub.hub());
  net::io_context io;
  udp::socket wg(io, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  wg.send_to(net::buffer("hello", 5), client.localEndpoint());  // frames then go somewhere
  EXPECT_TRUE(test::eventually([&] { return client.Connects.load() >= 100; }, 15s))
      << client.Connects.load();
  EXPECT_TRUE(stopRun());
}

// A path that stops answering while datagrams leave ends within the probe's bound, long before
// the read limit: the hub here swallows every frame and keeps the connection open, as a path
// whose far end is gone while something near still takes the bytes (a proxy, a middlebox). A hub
// that answers keeps its connection under the same probes.
TEST(PathProbeRelay, ASilentPathEndsWithinTheProbeBoundAndAnAnsweringOneStands) {
  for (auto stage : {HubBehaviour::kSilent, HubBehaviour::kEcho}) {
    const bool silent = stage == HubBehaviour::kSilent;
    SCOPED_TRACE(silent ? "silent" : "echo");
    TestHub hub(testCerts().self, HubBehaviour::at(stage));
    test::ClientFixture f;
    f.client.Hub = hub.hub();
    f.client.Insecure = true;
    f.client.ReadTimeout = 600s;  // the read limit must not be what ends it
    f.client.AfterConnection = 10ms;
    f.client.ProbeQuiet = Duration(1);  // every datagram takes a probe along
    f.client.ProbeWait = test::scaled(200ms);
    ASSERT_FALSE(f.client.Bind(f.executor()));
    f.startRun();
    const std::string connected = "connected to " + f.client.Hub + " over TCP";
    ASSERT_TRUE(f.waitLines([&](const auto& ls) { return !ls.empty() && ls[0] == connected; }));
    net::io_context io;
    udp::socket wg = wireGuardSide(io);
    const std::string lost =
        "connection to " + f.client.Hub + " ended: the path to the hub stopped answering";
    if (silent) {
      EXPECT_TRUE(test::eventually([&] {
        wg.send_to(net::buffer("ping", 4), f.client.localEndpoint());
        auto ls = f.lines();
        return std::count(ls.begin(), ls.end(), lost) >= 1;
      }));
      EXPECT_TRUE(hub.waitAccepted(2)) << "no new connection after the lost one";
    } else {
      for (int i = 0; i < 40; ++i) {
        auto back = roundTrip(wg, f.client.localEndpoint(), "ping " + std::to_string(i));
        ASSERT_TRUE(back) << i;
      }
      EXPECT_EQ(f.lines(), std::vector<std::string>{connected});
      EXPECT_EQ(f.client.Connects.load(), 1);
    }
    EXPECT_TRUE(f.stopRun());
  }
}

// What WireGuard sends while no tunnel stands waits for the next one: the datagrams are in the
// client's socket before it runs, the hub refuses the first try, and the clock moves during the
// pause that follows. The echoing hub returns what reached it, in the order it came.
struct HeldCase {
  const char* name;
  std::vector<size_t> sizes;   // sent before the tunnel, in this order
  Duration aged;               // how far the clock moves before the tunnel stands
  std::vector<size_t> arrive;  // indices of sizes that reach the hub, in order
};

TEST(HeldDatagramsRelay, WhatCameBeforeTheTunnelGoesFirstWithinItsBounds) {
  const HeldCase cases[] = {
      {"a handshake", {148}, 1900ms, {0}},
      {"too old", {148}, 2100ms, {}},
      {"only the newest few", {148, 92, 100, 101, 102, 103}, 0ms, {2, 3, 4, 5}},
      {"none too large", {148, 3000, 92}, 0ms, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ManualClock::set({});
    HubBehaviour b;
    b.refuseFirst = 1;
    TestHub hub(testCerts().self, b);
    test::ClientFixture f;
    f.client.Hub = hub.hub();
    f.client.Insecure = true;
    f.client.HeldClock = &test::ManualClock::now;
    f.client.PauseWait = [aged = c.aged](Duration) {
      test::ManualClock::set(aged);
      return Duration(1ms);
    };
    ASSERT_FALSE(f.client.Bind(f.executor()));
    net::io_context io;
    udp::socket wg = wireGuardSide(io);
    std::vector<std::string> sent;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      sent.emplace_back(c.sizes[i], char('a' + i));
      wg.send_to(net::buffer(sent.back()), f.client.localEndpoint());
    }
    f.startRun();
    ASSERT_TRUE(f.waitLines([](const auto& ls) { return ls.size() >= 2; }));
    // Then one datagram sent with the tunnel standing: it comes after whatever was held.
    const std::string after = "after";
    wg.send_to(net::buffer(after), f.client.localEndpoint());
    std::vector<std::string> got;
    while (auto d = receiveOne(wg)) {
      got.push_back(*d);
      if (*d == after) break;
    }
    std::vector<std::string> want;
    for (size_t i : c.arrive) want.push_back(sent[i]);
    want.push_back(after);
    EXPECT_EQ(got, want);
    EXPECT_EQ(f.client.Dropped.load(), int64_t(c.sizes.size() - c.arrive.size()));
    EXPECT_TRUE(f.stopRun());
  }
  test::ManualClock::set({});
}

// A connection the hub has been silent on for longer than a healthy path allows is not trusted
// with what the local peer sends: it waits while a probe (a keepalive frame) goes out. A hub that
// answers gets the datagrams on the same connection after its answer, in order, once; a path that
// turns out dead ends, and they go first on the next connection, once.
TEST(DoubtedPathRelay, DatagramsWaitForTheProbesAnswerOrTheNextConnection) {
  for (const bool dead : {false, true}) {
    SCOPED_TRACE(dead ? "dead" : "answering");
    test::ManualClock::set({});
    HubBehaviour b;
    b.silentFirst = dead ? 1 : 0;
    TestHub hub(testCerts().self, b);
    test::ClientFixture f;
    f.client.Hub = hub.hub();
    f.client.Insecure = true;
    f.client.ReadTimeout = 600s;  // the probe, not the read limit, judges the path
    f.client.AfterConnection = 10ms;
    f.client.SilenceLimit = test::scaled(100ms);
    f.client.ProbeWait = test::scaled(200ms);
    f.client.HeldClock = &test::ManualClock::now;  // nothing held ages out
    ASSERT_FALSE(f.client.Bind(f.executor()));
    f.startRun();
    const std::string connected = "connected to " + f.client.Hub + " over TCP";
    ASSERT_TRUE(f.waitLines([&](const auto& ls) { return !ls.empty() && ls[0] == connected; }));
    // The hub says nothing after its answer to the upgrade; the silence outlasts the limit.
    std::this_thread::sleep_for(test::scaled(300ms));
    net::io_context io;
    udp::socket wg = wireGuardSide(io);
    const std::vector<std::string> sent = {std::string(148, 'h'), "second", "third"};
    for (const auto& d : sent) wg.send_to(net::buffer(d), f.client.localEndpoint());
    std::vector<std::string> got;
    // The dead path's probe and the next connection come first.
    for (size_t i = 0; i < sent.size(); ++i)
      if (auto d = receiveOne(wg, test::scaled(3s))) got.push_back(*d);
    const std::string after = "after";
    if (auto back = roundTrip(wg, f.client.localEndpoint(), after)) got.push_back(*back);
    std::vector<std::string> want = sent;
    want.push_back(after);
    const auto received = hub.received();
    EXPECT_EQ(got, want);
    EXPECT_EQ(f.client.Dropped.load(), 0);
    ASSERT_EQ(received.size(), dead ? 2u : 1u);
    // On the connection in doubt the probe went alone, ahead of the datagrams.
    const std::string keepalive(kHeaderSize, '\0');
    EXPECT_EQ(received[0].substr(0, kHeaderSize), keepalive);
    if (dead) {
      EXPECT_EQ(received[0], keepalive) << "datagrams went into the dead connection";
      EXPECT_EQ(f.lines()[1],
                "connection to " + f.client.Hub + " ended: the path to the hub stopped answering");
    } else {
      EXPECT_EQ(f.lines(), std::vector<std::string>{connected});
    }
    EXPECT_TRUE(f.stopRun());
  }
  test::ManualClock::set({});
}

}  // namespace
}  // namespace vell
