// Server mode as a process: the command line, the port in use, the stop with open tunnels, and
// the hub behind a real nginx that terminates TLS.
#include "hub/server.hpp"
#include "support/certs.hpp"
#include "support/files.hpp"
#include "support/hub_fixture.hpp"
#include "support/neighbours.hpp"
#include "support/sockets.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vell {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::kUpgrade;

std::string kUsageText() {
  return "usage:\n"
         "  vell-ducto server [--port 8086] [--wireguard-port 51820] [--max-conns 512] [--idle "
         "180s]\n";
}

struct CliCase {
  std::vector<std::string> args;
};

TEST(ServerCommand, RefusedArgumentsPrintTheUsageAndReturn2) {
  const CliCase cases[] = {
      {{"extra"}},
      {{"--port", "0"}},
      {{"--port", "65536"}},
      {{"--wireguard-port", "0"}},
      {{"--wireguard-port", "65536"}},
      {{"--max-conns", "0"}},
      {{"--idle", "0s"}},
      {{"--port", "9", "positional"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{VELL_BINARY, "server"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv.back());
    auto [status, out] = test::runProgram(argv);
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(out.starts_with(kUsageText())) << out;
    EXPECT_EQ(out.find("listening on"), std::string::npos);
  }
}

TEST(ServerCommand, HighestPortIsAcceptedAndAnInterruptStopsWithStatus0) {
  Child hub({VELL_BINARY, "server", "--port", "65535", "--wireguard-port", "1"});
  ASSERT_TRUE(
      hub.waitFor("listening on 127.0.0.1:65535, relaying to WireGuard on "
                  "127.0.0.1:1 (at most 512 tunnels)",
                  10s));
  ASSERT_TRUE(test::eventually([] { return bool(test::dialTcp(65535)); }));
  hub.signal(SIGINT);
  auto st = hub.wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  EXPECT_TRUE(hub.output().ends_with(" stopped\n")) << hub.output();
}

TEST(ServerCommand, PortInUseLogsTheStartLineThenCannotServe) {
  net::io_context ioc;
  net::ip::tcp::acceptor taken(ioc, {net::ip::address_v4::loopback(), 0});
  int port = taken.local_endpoint().port();
  auto [status, out] = test::runProgram({VELL_BINARY, "server", "--port", std::to_string(port)});
  EXPECT_EQ(status, 1);
  auto start = out.find("version " VELL_VERSION ": listening on 127.0.0.1:" + std::to_string(port));
  auto fail = out.find("cannot serve: listen tcp 127.0.0.1:" + std::to_string(port) + ": ");
  EXPECT_NE(start, std::string::npos) << out;
  EXPECT_NE(fail, std::string::npos) << out;
  EXPECT_LT(start, fail);
}

// The real hub as a child process, relaying to wgPort.
test::HubProcess startHub(int wgPort) {
  return test::startHubProcess([wgPort](int port) {
    return std::vector<std::string>{VELL_BINARY,        "server",
                                    "--port",           std::to_string(port),
                                    "--wireguard-port", std::to_string(wgPort)};
  });
}

TEST(ServerCommand, InterruptClosesEveryOpenTunnelBeforeStopped) {
  test::UdpPeer wg;
  auto started = startHub(wg.port());
  ASSERT_TRUE(started.child);
  auto& hub = *started.child;
  int port = started.port;
  std::vector<test::Fd> tunnels;
  for (int i = 0; i < 5; ++i) {
    test::Fd fd;
    for (int tries = 0; tries < 100 && !fd; ++tries) {
      fd = test::dialTcp(port);
      if (!fd) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(fd);
    test::sendAll(fd, std::string(kUpgrade) + test::frame("hi"));
    ASSERT_EQ(test::readN(fd, kSwitchAnswer.size()), kSwitchAnswer);
    EXPECT_EQ(wg.receive(), "hi");
    tunnels.push_back(std::move(fd));
  }
  ASSERT_TRUE(hub.waitFor("(5 open)", 5s));
  hub.signal(SIGINT);
  auto st = hub.wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  auto out = hub.output();
  int closed = 0;
  for (size_t at = out.find("tunnel closed from "); at != std::string::npos;
       at = out.find("tunnel closed from ", at + 1))
    ++closed;
  EXPECT_EQ(closed, 5) << out;
  EXPECT_TRUE(out.ends_with(" stopped\n")) << out;
  EXPECT_LT(out.rfind("tunnel closed from "), out.rfind(" stopped\n"));
  for (auto& t : tunnels) EXPECT_TRUE(test::peerClosed(t));
}

// A TLS client through nginx, built from the site configuration shipped in docs/.
TEST(HubBehindNginx, TunnelUpgradesThroughTlsAndCarriesDatagramsBothWays) {
  test::TempDir dir;
  std::string certFile = dir.write("cert.pem", test::testCerts().self.certPem),
              keyFile = dir.write("key.pem", test::testCerts().self.keyPem);
  test::UdpPeer wg;
  auto started = startHub(wg.port());
  ASSERT_TRUE(started.child);
  auto& hub = *started.child;
  int hubPort = started.port, tlsPort = test::freeTcpPort();

  std::string site = test::readFile(std::string(VELL_SOURCE_DIR) + "/docs/nginx.conf");
  ASSERT_NE(site.find("listen 443 ssl;"), std::string::npos);
  site = test::replaceAll(site, "listen 443 ssl;",
                          "listen 127.0.0.1:" + std::to_string(tlsPort) + " ssl;");
  site = test::replaceAll(site, "/etc/ssl/certs/hub.example.net.pem", certFile);
  site = test::replaceAll(site, "/etc/ssl/private/hub.example.net.key", keyFile);
  site = test::replaceAll(site, "127.0.0.1:8086", "127.0.0.1:" + std::to_string(hubPort));
  test::Nginx nginx(dir, site);
  ASSERT_TRUE(test::waitListening(nginx.process(), tlsPort, 10s))
      << nginx.process().output() << test::readFile(dir.path() + "/logs/error.log");

  auto fd = test::dialTcp(tlsPort);
  ASSERT_TRUE(fd);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_EQ(SSL_CTX_load_verify_locations(ctx, certFile.c_str(), nullptr), 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd.get());
  SSL_set_tlsext_host_name(ssl, "localhost");
  ASSERT_EQ(SSL_connect(ssl), 1);
  auto write = [&](std::string_view b) { return SSL_write(ssl, b.data(), int(b.size())); };
  auto readN = [&](size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      int r = SSL_read(ssl, out.data() + got, int(n - got));
      if (r <= 0) break;
      got += size_t(r);
    }
    out.resize(got);
    return out;
  };
  write(
      "GET /vell-tunnel HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\n"
      "Upgrade: vell-wg/1\r\n\r\n");
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto b = readN(1);
    if (b.empty()) break;
    head += b;
  }
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  write(test::frame("through nginx"));
  EXPECT_EQ(wg.receive(), "through nginx");
  wg.reply("and back");
  EXPECT_EQ(readN(10), test::frame("and back"));
  write(test::frame(""));
  EXPECT_EQ(readN(2), std::string("\0\0", 2));
  EXPECT_TRUE(hub.waitFor("tunnel opened from 127.0.0.1 (1 open)", 5s)) << hub.output();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  fd.reset();
  EXPECT_TRUE(hub.waitFor("tunnel closed from 127.0.0.1", 5s)) << hub.output();
  hub.signal(SIGTERM);
  EXPECT_EQ(hub.wait(10s), 0);
}

}  // namespace
}  // namespace vell
