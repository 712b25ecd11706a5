// The hub over real loopback sockets: answers byte for byte, tunnels, limits, the stop.
#include "hub/server.hpp"
#include "support/hub_fixture.hpp"
#include "support/sockets.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <random>

#include <sys/socket.h>

namespace vell {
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
  ioc.run_for(50ms);
  EXPECT_TRUE(a->isClosed());
  EXPECT_TRUE(c->isClosed());
  EXPECT_NE(shut.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(s.ConnCount(), 2);
  EXPECT_FALSE(s.track(b));  // closed, even with room
  s.untrack(a);
  s.untrack(c);
  ioc.restart();
  ioc.run_for(50ms);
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
  auto until = std::chrono::steady_clock::now() + 10s;
  while (hub.server().ConnCount() != 0 && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 64; ++i) wg.reply(dgram);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(hub.server().ConnCount(), 0);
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

TEST(HubNoWireGuard, FramesAreDroppedAndKeepalivesStillAnswered) {
  int port = test::freeUdpPort();  // nothing listens there
  test::InProcessHub hub([&](Server& s) { s.WireGuardPort = port; });
  auto fd = dialTcp(hub.port());
  sendAll(fd, kUpgrade);
  EXPECT_EQ(readN(fd, kSwitchAnswer.size()), kSwitchAnswer);
  for (int i = 0; i < 3; ++i) {
    sendAll(fd, frame("to nobody"));
    std::this_thread::sleep_for(10ms);
    sendAll(fd, frame(""));
    EXPECT_EQ(readN(fd, 2), std::string("\0\0", 2));
  }
  EXPECT_EQ(hub.server().ConnCount(), 1);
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
      std::this_thread::sleep_for(1ms);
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

}  // namespace
}  // namespace vell
