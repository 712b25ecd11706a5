// The hub over real loopback sockets: answers byte for byte, tunnels, limits, the stop.
#include "hub/server.hpp"
#include "support/hub_fixture.hpp"
#include "support/sockets.hpp"
#include "support/wait.hpp"
#include "tunnel/relay.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace vell {

namespace net = boost::asio;
namespace {

using namespace std::chrono_literals;
using test::dialTcp;
using test::frame;
using test::kUpgrade;
using test::readN;
using test::readResponse;
using test::sendAll;
using test::withoutDate;

std::string refusal(std::string_view status, std::string_view text, std::string_view extra = "",
                    bool close = false) {
  return std::string("HTTP/1.1 ") + std::string(status) + "\r\n" + std::string(extra) +
         "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
         "Date: X\r\nContent-Length: " +
         std::to_string(text.size() + 1) + "\r\n" + (close ? "Connection: close\r\n" : "") +
         "\r\n" + std::string(text) + "\n";
}

TEST(ServerSettings, ZeroRecordUsesDefaults) {
  Server s;
  EXPECT_EQ(s.idle(), std::chrono::seconds(180));
  EXPECT_EQ(s.writeTimeout(), std::chrono::seconds(15));
  s.Idle = Duration(-1);
  EXPECT_EQ(s.idle(), std::chrono::seconds(180));
  s.logf("silent %d", 1);  // no Logf: nothing happens
}

// The registry with streams that never carry traffic: admission limits, the closed state, and a
// CloseConns that waits for every handler to remove its tunnel.
TEST(ServerRegistry, AdmitsUpToTheLimitAndShutdownWaitsForRemoval) {
  net::io_context ioc;
  auto stream = [&] {
    return std::make_shared<StreamWatch>(net::any_io_executor(net::make_strand(ioc)), nullptr);
  };
  Server s;
  s.MaxConns = 2;
  auto a = stream(), b = stream(), c = stream();
  EXPECT_EQ(s.ConnCount(), 0);
  EXPECT_TRUE(s.track(a));
  EXPECT_EQ(s.ConnCount(), 1);
  EXPECT_TRUE(s.track(b));
  EXPECT_FALSE(s.track(c));
  s.untrack(b);
  EXPECT_TRUE(s.track(c));

  auto shut = net::co_spawn(ioc, s.Shutdown(), net::use_future);
  ioc.poll();  // everything that can run now: the closes, and Shutdown up to its wait
  EXPECT_TRUE(a->isClosed());
  EXPECT_TRUE(c->isClosed());
  EXPECT_NE(shut.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(s.ConnCount(), 2);
  EXPECT_FALSE(s.track(b));  // closed, even with room
  s.untrack(a);
  s.untrack(c);
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(shut.wait_for(0s), std::future_status::ready);

  Server unlimited;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(unlimited.track(stream()));
}

struct AnswerCase {
  const char* name;
  std::string request;
  std::string want;  // with "Date: X"
  bool closes;
};

TEST(HubAnswers, ByteExactOverLoopback) {
  test::InProcessHub hub;
  std::string longHead =
      "GET /healthz HTTP/1.1\r\nHost: hub\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n";
  const AnswerCase cases[] = {
      {"post to the tunnel",
       "POST /vell-tunnel HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\n"
       "Upgrade: vell-wg/1\r\nContent-Length: 3\r\n\r\nabc",
       refusal("405 Method Not Allowed", "GET only"), false},
      {"no upgrade", "GET /vell-tunnel HTTP/1.1\r\nHost: h\r\n\r\n",
       refusal("426 Upgrade Required", "this path only answers an Upgrade to vell-wg/1",
               "Upgrade: vell-wg/1\r\n"),
       false},
      {"other protocol version",
       "GET /vell-tunnel HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\n"
       "Upgrade: vell-wg/2\r\n\r\n",
       refusal("426 Upgrade Required", "this path only answers an Upgrade to vell-wg/1",
               "Upgrade: vell-wg/1\r\n"),
       false},
      {"token with suffix",
       "GET /vell-tunnel HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\n"
       "Upgrade: vell-wg/1x\r\n\r\n",
       refusal("426 Upgrade Required", "this path only answers an Upgrade to vell-wg/1",
               "Upgrade: vell-wg/1\r\n"),
       false},
      {"root", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", refusal("404 Not Found", "404 page not found"),
       false},
      {"trailing slash", "GET /healthz/ HTTP/1.1\r\nHost: h\r\n\r\n",
       refusal("404 Not Found", "404 page not found"), false},
      {"unclean path", "GET //a/../healthz?x=1 HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: /healthz?x=1\r\nContent-Type: text/html; "
       "charset=utf-8\r\nDate: X\r\nContent-Length: 47\r\n\r\n<a href=\"/healthz?x=1\">"
       "Temporary Redirect</a>.\n",
       false},
      {"health get", "GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: X\r\n"
       "Content-Length: 3\r\n\r\nok\n",
       false},
      {"health post", "POST /healthz HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: X\r\n"
       "Content-Length: 3\r\n\r\nok\n",
       false},
      {"http/1.0", "GET /healthz HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: X\r\n"
       "Content-Length: 3\r\nConnection: close\r\n\r\nok\n",
       true},
      {"connection close", "GET /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: X\r\n"
       "Content-Length: 3\r\nConnection: close\r\n\r\nok\n",
       true},
      {"http/1.1 without host",
       "GET /vell-tunnel HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: vell-wg/1\r\n\r\n",
       refusal("400 Bad Request", "400 Bad Request", "", true), true},
      {"two hosts", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       refusal("400 Bad Request", "400 Bad Request", "", true), true},
      {"two hosts in http/1.0", "GET /healthz HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
       refusal("400 Bad Request", "400 Bad Request", "", true), true},
      {"garbage", "\x01\x02 nonsense\r\n\r\n",
       refusal("400 Bad Request", "400 Bad Request", "", true), true},
      {"head too long", longHead,
       refusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large", "",
               true),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = dialTcp(hub.port());
    ASSERT_TRUE(fd);
    sendAll(fd, c.request);
    EXPECT_EQ(withoutDate(readResponse(fd)), c.want);
    if (c.closes) {
      EXPECT_TRUE(test::peerClosed(fd));
    } else {
      // Kept alive and in step: a second request on the same connection is answered.
      sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_NE(readResponse(fd).find("\r\n\r\nok\n"), std::string::npos);
    }
  }
  EXPECT_TRUE(hub.lines().empty());
}

TEST(HubAnswers, LargeBodiesAreDiscardedAndKeepAliveStaysInStep) {
  test::InProcessHub hub;
  auto fd = dialTcp(hub.port());
  std::string body(1 << 20, 'b');
  std::string chunked = "4\r\nabcd\r\n0\r\n\r\n";
  sendAll(fd, "POST /healthz HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n");
  std::thread writer([&] { sendAll(fd, body); });
  EXPECT_NE(readResponse(fd).find("ok\n"), std::string::npos);
  writer.join();
  sendAll(fd, "POST /nowhere HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked +
                  "GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(readResponse(fd).find(" 404 "), std::string::npos);
  EXPECT_NE(readResponse(fd).find(" 200 "), std::string::npos);
}

// One upgraded tunnel against a UDP socket standing in for WireGuard.
class HubTunnel : public ::testing::Test {
 protected:
  test::UdpPeer wg;
};

TEST_F(HubTunnel, SwitchesRelaysBothWaysAndAnswersKeepalives) {
  test::InProcessHub hub([&](Server& s) { s.WireGuardPort = wg.port(); });
  auto fd = dialTcp(hub.port());
  // Frames in the same packet as the head: the service has read them already.
  std::string peer = test::localAddress(fd);
  sendAll(fd, std::string(kUpgrade) + frame("first") + frame("second"));
  EXPECT_EQ(readN(fd, kSwitchAnswer.size()), kSwitchAnswer);
  EXPECT_EQ(wg.receive(), "first");
  EXPECT_EQ(wg.receive(), "second");

  sendAll(fd, frame(""));
  EXPECT_EQ(readN(fd, 2), std::string("\0\0", 2));
  wg.reply("answer");
  EXPECT_EQ(readN(fd, 8), frame("answer"));
  wg.reply("");                 // an empty datagram is never framed
  std::string big(65507, 'z');  // the largest UDP payload over IPv4
  wg.reply(big);
  EXPECT_TRUE(readN(fd, 2 + big.size()) == frame(big));
  sendAll(fd, frame(big));
  EXPECT_TRUE(wg.receive() == big);

  bool got = true;
  wg.receive(&got, 50ms);
  EXPECT_FALSE(got) << "a keepalive must not reach WireGuard";
  fd.reset();
  ASSERT_TRUE(hub.waitForConnCount(0, 5s));
  ASSERT_EQ(hub.lines().size(), 2u);
  EXPECT_EQ(hub.lines()[0], "tunnel opened from " + peer + " (1 open)");
  EXPECT_EQ(hub.lines()[1], "tunnel closed from " + peer);
  EXPECT_EQ(hub.server().ConnCount(), 0);
}

TEST_F(HubTunnel, LogLinesNameTheForwardedAddressAndCountOpenTunnels) {
  test::InProcessHub hub([&](Server& s) { s.WireGuardPort = wg.port(); });
  auto head = [](std::string_view xff) {
    std::string h(kUpgrade.substr(0, kUpgrade.size() - 2));
    return h + std::string(xff) + "\r\n";
  };
  auto a = dialTcp(hub.port());
  sendAll(a, head("X-Forwarded-For: 198.51.100.7, 10.0.0.1\r\n"));
  EXPECT_EQ(readN(a, kSwitchAnswer.size()), kSwitchAnswer);
  ASSERT_TRUE(hub.waitForLines("tunnel opened from 198.51.100.7, 10.0.0.1 (1 open)", 1, 5s));
  auto b = dialTcp(hub.port());
  sendAll(b, head("X-Forwarded-For: \r\n"));
  EXPECT_EQ(readN(b, kSwitchAnswer.size()), kSwitchAnswer);
  std::string peer = test::localAddress(b);
  ASSERT_TRUE(hub.waitForLines("tunnel opened from " + peer + " (2 open)", 1, 5s));
  a.reset();
  b.reset();
  EXPECT_TRUE(hub.waitForLines("tunnel closed from 198.51.100.7, 10.0.0.1", 1, 5s));
  EXPECT_TRUE(hub.waitForLines("tunnel closed from " + peer, 1, 5s));
  EXPECT_EQ(hub.lines().size(), 4u);
}

TEST_F(HubTunnel, FullHubAnswers503AndLogsNothing) {
  test::InProcessHub hub([&](Server& s) {
    s.WireGuardPort = wg.port();
    s.MaxConns = 1;
  });
  auto a = dialTcp(hub.port());
  sendAll(a, kUpgrade);
  EXPECT_EQ(readN(a, kSwitchAnswer.size()), kSwitchAnswer);
  // The opening line may follow the answer on the wire; wait for it so the count below is exact.
  ASSERT_TRUE(hub.waitForLines("tunnel opened from " + test::localAddress(a) + " (1 open)", 1, 5s));
  auto b = dialTcp(hub.port());
  sendAll(b, std::string(kUpgrade) + frame("lost"));
  EXPECT_EQ(test::readToEnd(b), kFullAnswer);
  EXPECT_EQ(hub.lines().size(), 1u);
}

// A fault stays in its connection: an allocation that fails while a tunnel is admitted is
// answered as a full hub, and any other exception that escapes one tunnel ends that connection
// only, logged once, while the tunnel beside it carries traffic and the hub admits the next.
TEST_F(HubTunnel, AFaultEndsOnlyItsOwnConnection) {
  std::atomic<int> admissions{0};
  test::InProcessHub hub([&](Server& s) {
    s.WireGuardPort = wg.port();
    s.Admitting = [&] {
      int n = ++admissions;
      if (n == 2) throw std::bad_alloc();
      if (n == 3) throw std::runtime_error("injected");
    };
  });
  auto a = dialTcp(hub.port());
  sendAll(a, kUpgrade);
  EXPECT_EQ(readN(a, kSwitchAnswer.size()), kSwitchAnswer);
  auto outOfMemory = dialTcp(hub.port());
  sendAll(outOfMemory, std::string(kUpgrade) + frame("lost"));
  EXPECT_EQ(test::readToEnd(outOfMemory), kFullAnswer);
  auto faulty = dialTcp(hub.port());
  sendAll(faulty, kUpgrade);
  EXPECT_EQ(test::readToEnd(faulty), "");
  const std::string fault =
      "connection from " + test::localAddress(faulty) + " ended by an internal fault: injected";
  ASSERT_TRUE(hub.waitForLines(fault, 1, 5s));

  sendAll(a, frame("still"));
  EXPECT_EQ(wg.receive(), "still");
  wg.reply("back");
  EXPECT_EQ(readN(a, 6), frame("back"));
  auto next = dialTcp(hub.port());
  sendAll(next, kUpgrade);
  EXPECT_EQ(readN(next, kSwitchAnswer.size()), kSwitchAnswer);
  EXPECT_EQ(hub.countLines(fault), 1);
  EXPECT_TRUE(hub.waitForConnCount(2, 5s));
}

TEST_F(HubTunnel, SilentTunnelEndsAfterTheIdleLimit) {
  test::InProcessHub hub([&](Server& s) {
    s.WireGuardPort = wg.port();
    s.Idle = 200ms;
  });
  auto fd = dialTcp(hub.port());
  // Half a frame: its header arrived but the payload never completes.
  sendAll(fd, std::string(kUpgrade) + frame("ok") + std::string("\x00\x05xy", 4));
  EXPECT_EQ(readN(fd, kSwitchAnswer.size()), kSwitchAnswer);
  EXPECT_EQ(wg.receive(), "ok");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::peerClosed(fd));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(hub.waitForConnCount(0, 5s));
}

TEST_F(HubTunnel, ClientThatStopsReadingEndsThroughTheWriteDeadline) {
  test::InProcessHub hub([&](Server& s) {
    s.WireGuardPort = wg.port();
    s.WriteTimeout = 200ms;
  });
  auto fd = dialTcp(hub.port());
  int small = 4096;
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sendAll(fd, std::string(kUpgrade) + frame("hello"));
  EXPECT_EQ(readN(fd, kSwitchAnswer.size()), kSwitchAnswer);
  EXPECT_EQ(wg.receive(), "hello");
  // WireGuard keeps sending; the client reads nothing more, so the hub's writes back up.
  std::string dgram(1400, 'w');
  EXPECT_TRUE(test::eventually(
      [&] {
        for (int i = 0; i < 64; ++i) wg.reply(dgram);
        return hub.server().ConnCount() == 0;
      },
      10s));
  EXPECT_TRUE(hub.waitForLines("tunnel closed from " + test::localAddress(fd), 1, 5s));
}

TEST_F(HubTunnel, StopClosesEveryTunnelAndTheListener) {
  test::InProcessHub hub([&](Server& s) { s.WireGuardPort = wg.port(); });
  std::vector<test::Fd> conns;
  for (int i = 0; i < 8; ++i) {
    conns.push_back(dialTcp(hub.port()));
    sendAll(conns.back(), kUpgrade);
    EXPECT_EQ(readN(conns.back(), kSwitchAnswer.size()), kSwitchAnswer);
  }
  auto idle = dialTcp(hub.port());  // an ordinary keep-alive connection is cut too
  sendAll(idle, "GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n");
  readResponse(idle);
  EXPECT_EQ(hub.stop(), "");
  EXPECT_EQ(hub.server().ConnCount(), 0);
  int closed = 0;
  for (const auto& l : hub.lines()) closed += l.starts_with("tunnel closed from ");
  EXPECT_EQ(closed, 8);
  for (auto& c : conns) EXPECT_TRUE(test::peerClosed(c));
  EXPECT_TRUE(test::peerClosed(idle));
  EXPECT_FALSE(dialTcp(hub.port()));
}

TEST_F(HubTunnel, ClientClosingInsideAFrameEndsTheTunnel) {
  test::InProcessHub hub([&](Server& s) { s.WireGuardPort = wg.port(); });
  auto fd = dialTcp(hub.port());
  sendAll(fd, std::string(kUpgrade) + std::string("\x00\x09"
                                                  "abc",
                                                  5));
  EXPECT_EQ(readN(fd, kSwitchAnswer.size()), kSwitchAnswer);
  ASSERT_TRUE(hub.waitForConnCount(1, 5s));
  fd.reset();
  EXPECT_TRUE(hub.waitForConnCount(0, 5s));
}

// Payload i of a test stream: its bytes tell which payload they belong to and where in it.
std::string numbered(size_t i, size_t size) {
  std::string p = std::to_string(i) + ":";
  for (size_t k = p.size(); k < size; ++k) p += char('a' + (i * 7 + k) % 26);
  p.resize(size);
  return p;
}

// The stream may arrive cut anywhere: parts of a frame wait between reads (small ones in the
// tunnel's own buffer, large ones in their read block), keepalives among them are answered.
TEST_F(HubTunnel, FramesCutAnywhereArriveWhole) {
  const size_t sizes[] = {5, 1400, 0, 3000, 20000, 1, 0, 2046, 2047, 65507, 2};
  std::string stream;
  std::vector<std::string> datagrams;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    stream += frame(numbered(i, sizes[i]));
    if (sizes[i] > 0) datagrams.push_back(numbered(i, sizes[i]));
  }
  test::InProcessHub hub([&](Server& s) { s.WireGuardPort = wg.port(); });
  for (size_t piece : {size_t(1), size_t(3), size_t(1401), size_t(4099), size_t(70000)}) {
    SCOPED_TRACE(piece);
    auto fd = dialTcp(hub.port());
    sendAll(fd, kUpgrade);
    ASSERT_EQ(readN(fd, kSwitchAnswer.size()), kSwitchAnswer);
    for (size_t at = 0; at < stream.size(); at += piece) {
      sendAll(fd, std::string_view(stream).substr(at, piece));
      // Larger pieces go one at a time, so that the hub finds the socket empty inside a frame.
      if (piece > 1000) {
        ASSERT_TRUE(test::peerTookAll(fd));
      }
    }
    for (const auto& d : datagrams) ASSERT_TRUE(wg.receive() == d) << d.size();
    EXPECT_EQ(readN(fd, 4), std::string(4, '\0'));
  }
}

// WireGuard's datagrams of every size around the room a received datagram has inline, sent
// back to back so that they are received together, leave as the same frames in the same order.
TEST_F(HubTunnel, DatagramsAroundTheInlineRoomLeaveWholeAndInOrder) {
  constexpr size_t kInline = DatagramArea::kInline;
  const size_t sizes[] = {1, kInline - 1, kInline, kInline + 1, 0,   65507,
                          3, kInline,     0,       40000,       700, kInline + 1};
  test::InProcessHub hub([&](Server& s) { s.WireGuardPort = wg.port(); });
  auto fd = dialTcp(hub.port());
  sendAll(fd, std::string(kUpgrade) + frame("hello"));
  ASSERT_EQ(readN(fd, kSwitchAnswer.size()), kSwitchAnswer);
  ASSERT_EQ(wg.receive(), "hello");
  // A round at a time: together they would be more than a UDP socket holds by default.
  for (size_t round = 0; round < 3; ++round) {
    std::string want;
    for (size_t i = 0; i < std::size(sizes); ++i) {
      wg.reply(numbered(i + round, sizes[i]));
      if (sizes[i] > 0) want += frame(numbered(i + round, sizes[i]));
    }
    EXPECT_TRUE(readN(fd, want.size()) == want) << round;
  }
}

// Two tunnels on one I/O thread: while one tunnel's write to a client that does not read holds
// what it received, the other carries traffic both ways; neither sees the other's bytes.
TEST(HubTwoTunnels, OneThreadKeepsTheirBytesApartWhileOneWriteWaits) {
  test::UdpPeer wg;
  test::InProcessHub hub([&](Server& s) { s.WireGuardPort = wg.port(); }, 1);
  // A small window, set before the connection, so that the path to the client fills soon.
  test::Fd stalled(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int window = 65536;
  setsockopt(stalled.get(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  timeval limit{5, 0};
  setsockopt(stalled.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in hubAt{};
  hubAt.sin_family = AF_INET;
  hubAt.sin_port = htons(uint16_t(hub.port()));
  hubAt.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(stalled.get(), reinterpret_cast<sockaddr*>(&hubAt), sizeof hubAt), 0);
  auto busy = dialTcp(hub.port());
  sendAll(stalled, std::string(kUpgrade) + frame("S"));
  sendAll(busy, std::string(kUpgrade) + frame("B"));
  ASSERT_EQ(readN(stalled, kSwitchAnswer.size()), kSwitchAnswer);
  ASSERT_EQ(readN(busy, kSwitchAnswer.size()), kSwitchAnswer);
  sockaddr_in to[2];  // WireGuard's view of each tunnel: 0 stalled, 1 busy
  for (int i = 0; i < 2; ++i) {
    char b[8];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ASSERT_EQ(recvfrom(wg.fd(), b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len), 1);
    to[b[0] == 'S' ? 0 : 1] = from;
  }
  auto sendTo = [&](int who, const std::string& d) {
    sendto(wg.fd(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to[who]),
           sizeof to[who]);
  };

  // Far more than the stalled client's path holds: the hub's write for it must wait, holding
  // a batch. Datagrams beyond what its socket holds meanwhile are lost, as on any UDP path.
  constexpr size_t kStalledSize = 1500, kStalledCount = 6000;
  for (size_t i = 0; i < kStalledCount; ++i) sendTo(0, numbered(i, kStalledSize));
  ASSERT_TRUE(test::eventually([&] { return test::peerUnacked(stalled) > 0; }));

  // Bursts for the busy tunnel, received together, both ways.
  for (size_t round = 0; round < 8; ++round) {
    std::string want;
    for (size_t i = 0; i < 16; ++i) {
      std::string d = numbered(round * 100 + i, 100 + (round * 16 + i) * 997 % 5000);
      sendTo(1, d);
      want += frame(d);
    }
    ASSERT_TRUE(readN(busy, want.size()) == want) << round;
    std::string up = numbered(50000 + round, 50 + round * 613 % 3000);
    sendAll(busy, frame(up));
    char b[8192];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(wg.fd(), b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_TRUE(n >= 0 && std::string(b, size_t(n)) == up) << round;
    EXPECT_EQ(from.sin_port, to[1].sin_port);
  }

  // Now the stalled client reads: whatever reached it is whole frames of its own datagrams, in
  // the order they were sent.
  size_t frames = 0, last = 0;
  for (;;) {
    pollfd p{stalled.get(), POLLIN, 0};
    if (poll(&p, 1, 500) != 1) break;
    std::string header = readN(stalled, 2);
    ASSERT_EQ(header.size(), 2u);
    ASSERT_EQ(size_t(uint8_t(header[0])) << 8 | uint8_t(header[1]), kStalledSize);
    std::string payload = readN(stalled, kStalledSize);
    bool found = false;
    for (size_t i = frames == 0 ? 0 : last + 1; i < kStalledCount && !found; ++i) {
      if (payload == numbered(i, kStalledSize)) {
        found = true;
        last = i;
      }
    }
    ASSERT_TRUE(found) << "frame " << frames << " is not a later datagram of its own";
    ++frames;
  }
  EXPECT_GT(frames, 100u);
}

TEST(HubNoWireGuard, FramesAreDroppedAndKeepalivesStillAnswered) {
  test::UdpPeer wg;
  wg.setDeaf(true);  // nothing listens there: every datagram is refused
  test::InProcessHub hub([&](Server& s) { s.WireGuardPort = wg.port(); });
  auto fd = dialTcp(hub.port());
  sendAll(fd, kUpgrade);
  EXPECT_EQ(readN(fd, kSwitchAnswer.size()), kSwitchAnswer);
  for (int i = 0; i < 3; ++i) {
    sendAll(fd, frame("to nobody"));
    sendAll(fd, frame(""));
    EXPECT_EQ(readN(fd, 2), std::string("\0\0", 2));
  }
  EXPECT_EQ(hub.server().ConnCount(), 1);
  // Once WireGuard listens, the same tunnel carries datagrams both ways: the refusals ended
  // nothing. A frame sent while a refusal is still due may be lost, as on any UDP path.
  wg.setDeaf(false);
  bool got = false;
  ASSERT_TRUE(test::eventually([&] {
    sendAll(fd, frame("now heard"));
    return wg.receive(&got, 20ms) == "now heard";
  }));
  wg.reply("answer");
  EXPECT_EQ(readN(fd, 8), frame("answer"));
}

// 512 tunnels at once, traffic on each, the 513th refused, health checks answered throughout,
// and every descriptor given back once they have closed.
TEST(HubLoad, FullHouseRefusesTheNextAndGivesBackEveryDescriptor) {
  test::UdpPeer wg;
  test::InProcessHub hub([&](Server& s) {
    s.WireGuardPort = wg.port();
    s.MaxConns = 512;
  });
  auto health = [&] { return test::healthzAnswers(hub.port()); };
  const int before = test::countOpenFds();
  ASSERT_TRUE(health());
  {
    std::vector<test::Fd> tunnels;
    for (int i = 0; i < 512; ++i) {
      tunnels.push_back(dialTcp(hub.port()));
      sendAll(tunnels.back(), kUpgrade);
    }
    for (auto& t : tunnels) ASSERT_EQ(readN(t, kSwitchAnswer.size()), kSwitchAnswer);
    EXPECT_EQ(hub.server().ConnCount(), 512);
    auto extra = dialTcp(hub.port());
    sendAll(extra, kUpgrade);
    EXPECT_EQ(test::readToEnd(extra), kFullAnswer);
    EXPECT_TRUE(health());
    for (size_t i = 0; i < tunnels.size(); ++i) {
      std::string payload = "datagram " + std::to_string(i);
      sendAll(tunnels[i], frame(payload));
      ASSERT_EQ(wg.receive(), payload);
      wg.reply("back " + std::to_string(i));
      ASSERT_EQ(readN(tunnels[i], 2 + 5 + std::to_string(i).size()),
                frame("back " + std::to_string(i)));
    }
    EXPECT_TRUE(health());
  }
  ASSERT_TRUE(hub.waitForConnCount(0, 10s));
  ASSERT_TRUE(hub.waitForLines("tunnel closed from 127.0.0.1", 0, 1s));
  EXPECT_TRUE(test::eventually([&] { return test::countOpenFds() == before; }, 5s))
      << test::countOpenFds() << " open, " << before << " before";
}

// Hostile input: none of it may crash or stall the hub, and nothing may leak.
TEST(HubHostile, GarbageTruncationSlowHeadsAndChurnLeaveTheHubHealthy) {
  test::UdpPeer wg;
  test::InProcessHub hub([&](Server& s) { s.WireGuardPort = wg.port(); });
  auto health = [&] { return test::healthzAnswers(hub.port()); };
  const int before = test::countOpenFds();
  ASSERT_TRUE(health());
  std::mt19937 rng(1);
  for (int i = 0; i < 200; ++i) {  // random bytes, some of them with a plausible start
    auto fd = dialTcp(hub.port());
    std::string junk(rng() % 3000, '\0');
    for (auto& ch : junk) ch = char(rng());
    if (i % 2) junk = "GET /vell-tunnel HTTP/1.1\r\n" + junk;
    sendAll(fd, junk);
    if (i % 3 == 0) shutdown(fd.get(), SHUT_WR);
  }
  const std::string head(kUpgrade);
  for (size_t cut = 1; cut < head.size(); cut += 7) {  // heads cut short, then closed
    auto fd = dialTcp(hub.port());
    sendAll(fd, head.substr(0, cut));
  }
  {  // a head that arrives a few bytes at a time still gets its tunnel
    auto fd = dialTcp(hub.port());
    for (size_t i = 0; i < head.size(); i += 5) {
      sendAll(fd, head.substr(i, 5));
      ASSERT_TRUE(test::peerTookAll(fd));
    }
    EXPECT_EQ(readN(fd, kSwitchAnswer.size()), kSwitchAnswer);
    sendAll(fd, std::string("\xff\xff", 2) + "only a little");  // cut mid-payload
  }
  for (int i = 0; i < 2000; ++i) dialTcp(hub.port());  // connect and close at once
  EXPECT_TRUE(health());
  ASSERT_TRUE(hub.waitForConnCount(0, 10s));
  EXPECT_TRUE(test::eventually([&] { return test::countOpenFds() == before; }, 10s))
      << test::countOpenFds() << " open, " << before << " before";
}

// The hub's count of datagrams its entrance dropped, scraped from /metrics.
int64_t entranceDrops(int port) {
  auto fd = dialTcp(port);
  sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const std::string answer = test::readToEnd(fd);
  const std::string name = "\nvell_ducto_entrance_drops_total ";
  const size_t at = answer.find(name);
  return at == std::string::npos ? -1 : std::stoll(answer.substr(at + name.size()));
}

// The frames that reach a tunnel's client, read as they come (at most `pace` bytes every 4 ms
// when a pace is set: a slow client) until none has come for 500 ms after the sender is done.
struct FrameCounter {
  const test::Fd& fd;
  size_t pace = 0;
  std::atomic<bool> senderDone{false};
  size_t small = 0, large = 0;
  void run() {
    std::string held;
    char buf[65536];
    auto quietSince = std::chrono::steady_clock::now();
    for (;;) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) {
        ssize_t n = ::recv(fd.get(), buf, pace > 0 ? std::min(pace, sizeof buf) : sizeof buf, 0);
        if (n <= 0) return;
        held.append(buf, size_t(n));
        quietSince = std::chrono::steady_clock::now();
        if (pace > 0) std::this_thread::sleep_for(4ms);
      } else if (senderDone && std::chrono::steady_clock::now() - quietSince > 500ms) {
        return;
      }
      while (held.size() >= 2) {
        const size_t len = size_t(uint8_t(held[0])) << 8 | uint8_t(held[1]);
        if (held.size() < 2 + len) break;
        if (len > 0) ++(len <= QueueRule::kSmallDatagram ? small : large);
        held.erase(0, 2 + len);
      }
    }
  }
};

// WireGuard's side sends `count` datagrams 1 ms apart, of 1000 bytes and every tenth of 100.
struct Sent {
  size_t small = 0, large = 0;
};
Sent sendSteadily(test::UdpPeer& wg, int count) {
  Sent sent;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const bool small = i % 10 == 5;
    wg.reply(std::string(small ? 100 : 1000, char('a' + i % 26)));
    ++(small ? sent.small : sent.large);
    next += 1ms;
    std::this_thread::sleep_until(next);
  }
  return sent;
}

// The entrance through the hub's own relay, each of its two inputs alone: the wait a datagram
// had at the entrance (the kernel's arrival stamp), with a client too slow for what WireGuard
// sends, and the queue beyond it, scripted, with a client that takes everything at once. Each
// standing queue loses datagrams at the entrance; beyond it, only large ones; once the queue
// beyond is gone, light traffic loses nothing.
TEST_F(HubTunnel, TheEntranceDropsFromAQueueStandingAtItOrBeyondItAndSparesSmallDatagrams) {
  for (const bool beyond : {false, true}) {
    SCOPED_TRACE(beyond ? "a queue beyond, scripted" : "a slow client");
    std::atomic<bool> standing{beyond};
    test::InProcessHub hub([&](Server& s) {
      s.WireGuardPort = wg.port();
      s.Beyond = [&](int) { return standing ? QueueBeyond{20ms, 64 * 1024} : QueueBeyond{}; };
    });
    test::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096;
    if (!beyond) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(hub.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    sendAll(fd, std::string(kUpgrade) + frame("hello"));
    ASSERT_EQ(readN(fd, kSwitchAnswer.size()), kSwitchAnswer);
    ASSERT_EQ(wg.receive(), "hello");  // WireGuard's side learns the tunnel's socket

    FrameCounter counter{fd, beyond ? size_t(0) : size_t(1000)};
    std::thread reader([&] { counter.run(); });
    const Sent sent = sendSteadily(wg, 600);
    counter.senderDone = true;
    reader.join();
    const int64_t drops = entranceDrops(hub.port());
    EXPECT_GT(drops, 0);
    // A sender that never slows down overfills the entrance's socket, whatever the rule drops.
    if (!beyond) continue;
    EXPECT_EQ(counter.small, sent.small) << "a small datagram was dropped beside large ones";
    EXPECT_EQ(counter.large + size_t(drops), sent.large);
    standing = false;
    FrameCounter light{fd};
    std::thread lightReader([&] { light.run(); });
    for (int i = 0; i < 20; ++i) {
      wg.reply(std::string(1000, 'l'));
      std::this_thread::sleep_for(10ms);
    }
    light.senderDone = true;
    lightReader.join();
    EXPECT_EQ(light.large, 20u);
    EXPECT_EQ(entranceDrops(hub.port()), drops);
  }
}

TEST(HeaderHasToken, CommaSeparatedTokensAnyCaseAnyLine) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    const char* name;
    const char* token;
    bool want;
  };
  const Case cases[] = {
      {{{"Connection", "keep-alive, Upgrade"}}, "Connection", "upgrade", true},
      {{{"connection", "UPGRADE"}}, "Connection", "upgrade", true},
      {{{"Connection", "keep-alive"}, {"Connection", "upgrade"}}, "Connection", "upgrade", true},
      {{{"Upgrade", "VELL-WG/1"}}, "Upgrade", "vell-wg/1", true},
      {{{"Upgrade", "vell-wg/2"}}, "Upgrade", "vell-wg/1", false},
      {{{"Upgrade", "vell-wg/1x"}}, "Upgrade", "vell-wg/1", false},
      {{{"Upgrade", " \t vell-wg/1 \t"}}, "Upgrade", "vell-wg/1", true},
      // Unicode white space is trimmed too (a no-break space, an ideographic space).
      {{{"Upgrade", "\xc2\xa0vell-wg/1\xe3\x80\x80"}}, "Upgrade", "vell-wg/1", true},
      {{{"Upgrade", ",,"}}, "Upgrade", "vell-wg/1", false},
      {{{"Upgrade", ""}}, "Upgrade", "", false},
      {{}, "Upgrade", "vell-wg/1", false},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    for (const auto& [n, v] : c.headers) req.insert(n, v);
    EXPECT_EQ(headerHasToken(req, c.name, c.token), c.want)
        << (c.headers.empty() ? "" : c.headers.front().second);
  }
}

// The client's end of the front's connection, from the two headers the files in docs/ set; any
// other shape names nothing, and the hub then goes without the front's connection.
TEST(FrontPeer, TheAddressAndThePortOrNothing) {
  struct Case {
    const char* forwardedFor;  // null: no header
    const char* port;
    const char* want;  // null: nothing
  };
  const Case cases[] = {
      {"198.51.100.7", "40123", "198.51.100.7:40123"},
      {" 198.51.100.7 ", "\t1 ", "198.51.100.7:1"},
      {"fd12:3456::5", "65535", "[fd12:3456::5]:65535"},
      {"198.51.100.7", nullptr, nullptr},
      {nullptr, "40123", nullptr},
      {"198.51.100.7, 203.0.113.9", "40123", nullptr},  // a chain names no one connection
      {"hub.example.net", "40123", nullptr},
      {"198.51.100.7", "0", nullptr},
      {"198.51.100.7", "65536", nullptr},
      {"198.51.100.7", "4012x", nullptr},
      {"198.51.100.7", "-1", nullptr},
      {"198.51.100.7", "", nullptr},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    if (c.forwardedFor) req.insert("X-Forwarded-For", c.forwardedFor);
    if (c.port) req.insert("X-Client-Port", c.port);
    auto got = frontPeer(req);
    std::string shown;
    if (got) {
      std::ostringstream os;
      os << *got;
      shown = os.str();
    }
    EXPECT_EQ(shown, c.want ? c.want : "")
        << (c.forwardedFor ? c.forwardedFor : "-") << " " << (c.port ? c.port : "-");
  }
}

}  // namespace
}  // namespace vell
