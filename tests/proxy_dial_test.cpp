// dialThroughProxy against tinyproxy, a TLS front that makes it an https proxy, and a fake proxy
// that records the request; a TLS echo server on loopback stands in for the hub.
#include "client/proxy.hpp"

#include "client/answers.hpp"

#include "support/asio_runner.hpp"
#include "support/files.hpp"
#include "support/neighbours.hpp"
#include "support/process.hpp"
#include "support/proxy_harness.hpp"
#include "support/sockets.hpp"
#include "support/wait.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vell {

namespace net = boost::asio;

namespace {

namespace ssl = net::ssl;
using test::eventually;
using test::FakeProxy;
using test::ScopedEnv;
using test::TempDir;
using test::Tinyproxy;
using test::TlsEchoServer;
using test::TlsFront;
using namespace std::chrono_literals;
using DialResult = ErrorOr<bufferedConn>;
using Clock = std::chrono::steady_clock;

// The dial with its result in an optional: the runner hands results back through co_spawn, which
// needs a value made from nothing, and a connection cannot be.
net::awaitable<std::optional<DialResult>> dialOptional(Context attempt, net::any_io_executor strand,
                                                       ProxyURL proxy, std::string hub) {
  co_return co_await dialThroughProxy(attempt, strand, proxy, hub);
}

const std::string kUser = "alice";
const std::string kPassword = "s3cret-pw";
const std::string kCredentials = "YWxpY2U6czNjcmV0LXB3";  // base64 of alice:s3cret-pw

ProxyURL proxyURL(const std::string& scheme, const std::string& host, bool withUser = false,
                  const std::string& password = kPassword) {
  ProxyURL p;
  p.scheme = scheme;
  p.host = host;
  p.hasUser = withUser;
  if (withUser) {
    p.user = kUser;
    p.password = password;
  }
  return p;
}

std::string loopback(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// Exactly n bytes from a dialled connection, through its own reads.
net::awaitable<std::string> readExactly(bufferedConn& conn, size_t n) {
  std::string got(n, '\0');
  co_await net::async_read(conn, net::buffer(got), net::use_awaitable);
  co_return got;
}

// Credentials never show in an error text, in any form.
void expectNoSecrets(const Error& err) {
  for (const Error* e = &err; e && *e; e = e->cause()) {
    EXPECT_EQ(e->text().find(kUser), std::string::npos) << e->text();
    EXPECT_EQ(e->text().find(kPassword), std::string::npos) << e->text();
    EXPECT_EQ(e->text().find(kCredentials), std::string::npos) << e->text();
  }
}

class ProxyDialTest : public ::testing::Test {
 protected:
  ProxyDialTest()
      : trustOnlyTestCA_("SSL_CERT_FILE", dir_.file("ca.pem")),
        noCertDir_("SSL_CERT_DIR", dir_.file("no-such-dir")) {
    test::writeFile(dir_.file("ca.pem"), pki_.ca.certPem);
  }
  ~ProxyDialTest() override { runner_.stop(); }

  DialResult dial(const ProxyURL& proxy, const std::string& hub,
                  std::chrono::milliseconds limit = 10s) {
    Context attempt = Context::withTimeout(root_, limit);
    DialResult r = *runner_.run(strand_, dialOptional(attempt, strand_, proxy, hub), 15s);
    attempt.cancel();
    return r;
  }

  // Runs the hub's TLS over conn to the echo server and gives back what the echo returned.
  std::string echo(bufferedConn conn, const std::string& message) {
    auto run = [](bufferedConn c, ssl::context& ctx,
                  std::string msg) -> net::awaitable<std::string> {
      TlsSession<bufferedConn> tls(std::move(c), ctx);
      tls.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
      if (error_code ec = co_await tls.handshake()) throw boost::system::system_error(ec);
      co_await net::async_write(tls, net::buffer(msg), net::use_awaitable);
      std::string back(msg.size(), '\0');
      co_await net::async_read(tls, net::buffer(back), net::use_awaitable);
      co_await tls.next_layer().close();
      co_return back;
    };
    ssl::context ctx(ssl::context::tls_client);
    ctx.add_certificate_authority(net::buffer(pki_.ca.certPem));
    ctx.set_verify_mode(ssl::verify_peer);
    return runner_.run(strand_, run(std::move(conn), ctx, message), 10s);
  }

  // Makes sure that the hub's bytes flow both ways through a fresh dial.
  void expectTunnel(const ProxyURL& proxy) {
    auto conn = dial(proxy, loopback(hub_.port()));
    Error err = errorOf(conn);
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(conn);
    std::string message(64 * 1024, 'v');
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(echo(std::move(*conn), message), message);
  }

  TempDir dir_;
  test::TestCerts pki_ = test::makeTestCerts();
  ScopedEnv trustOnlyTestCA_;
  ScopedEnv noCertDir_;
  // One thread: the servers below and the dials share it, as in one event loop.
  test::AsioRunner runner_{1};
  net::any_io_executor strand_ = runner_.strand();
  Context root_ = Context::background(runner_.executor());
  TlsEchoServer hub_{runner_.ioc(), pki_.leaf};
};

TEST_F(ProxyDialTest, CarriesTheHubsBytesThroughTinyproxy) {
  Tinyproxy proxy(dir_, hub_.port());
  expectTunnel(proxyURL("http", loopback(proxy.port())));
}

TEST_F(ProxyDialTest, SendsBasicCredentialsThatTinyproxyChecks) {
  Tinyproxy proxy(dir_, hub_.port(), kUser + " " + kPassword);
  expectTunnel(proxyURL("http", loopback(proxy.port()), true));

  // tinyproxy asks for credentials with 407 and turns wrong ones away with 401.
  struct Case {
    ProxyURL proxy;
    std::string status;
  };
  const Case cases[] = {
      {proxyURL("http", loopback(proxy.port())), "407 Proxy Authentication Required"},
      {proxyURL("http", loopback(proxy.port()), true, "wrong"), "401 Unauthorized"},
  };
  for (const auto& c : cases) {
    auto conn = dial(c.proxy, loopback(hub_.port()));
    Error err = errorOf(conn);
    EXPECT_FALSE(conn);
    EXPECT_EQ(err.text(), "proxy " + loopback(proxy.port()) + " refused CONNECT " +
                              loopback(hub_.port()) + ": " + c.status);
    EXPECT_EQ(err.cause(), nullptr);
  }
}

TEST_F(ProxyDialTest, ReachesAnHttpsProxyVerifiedAgainstTheSystemRoots) {
  Tinyproxy proxy(dir_, hub_.port(), kUser + " " + kPassword);
  TlsFront front(runner_.ioc(), pki_.leaf, proxy.port());
  // By address (no SNI, the IP in the certificate) and by name (SNI, the name checked).
  expectTunnel(proxyURL("https", loopback(front.port()), true));
  expectTunnel(proxyURL("https", "localhost:" + std::to_string(front.port()), true));

  // A refusal over TLS is read and reported like one in clear text.
  auto refused = dial(proxyURL("https", loopback(front.port())), loopback(hub_.port()));
  Error why = errorOf(refused);
  EXPECT_FALSE(refused);
  EXPECT_EQ(why.text(), "proxy " + loopback(front.port()) + " refused CONNECT " +
                            loopback(hub_.port()) + ": 407 Proxy Authentication Required");

  // A front whose certificate the roots do not vouch for.
  test::TestCerts stranger = test::makeTestCerts("a CA nobody trusts");
  TlsFront untrusted(runner_.ioc(), stranger.leaf, proxy.port());
  auto conn = dial(proxyURL("https", loopback(untrusted.port()), true), loopback(hub_.port()));
  Error err = errorOf(conn);
  EXPECT_FALSE(conn);
  EXPECT_TRUE(
      err.text().starts_with("proxy " + loopback(untrusted.port()) + ": certificate verify failed"))
      << err.text();
  expectNoSecrets(err);

  // A trusted certificate that names the proxy only in its subject CN: the name is not checked
  // there.
  TlsFront cnOnly(runner_.ioc(), test::makeLeaf(pki_, {.san = ""}), proxy.port());
  std::string byName = "localhost:" + std::to_string(cnOnly.port());
  auto cnConn = dial(proxyURL("https", byName, true), loopback(hub_.port()));
  Error cnErr = errorOf(cnConn);
  EXPECT_FALSE(cnConn);
  EXPECT_TRUE(cnErr.text().starts_with("proxy " + byName + ": certificate verify failed"))
      << cnErr.text();
}

TEST_F(ProxyDialTest, SendsTheRequestByteForByteAndKeepsWhatFollowsTheAnswer) {
  const std::string first = "first bytes of the hub";
  FakeProxy proxy(runner_.ioc(),
                  "HTTP/1.1 200 Connection established\r\nVia: fake\r\n\r\n" + first);
  const std::string hub = "hub.example:8443";
  struct Case {
    ProxyURL proxy;
    std::string request;
  };
  const Case cases[] = {
      {proxyURL("http", loopback(proxy.port())),
       "CONNECT hub.example:8443 HTTP/1.1\r\nHost: hub.example:8443\r\n\r\n"},
      {proxyURL("http", loopback(proxy.port()), true),
       "CONNECT hub.example:8443 HTTP/1.1\r\nHost: hub.example:8443\r\n"
       "Proxy-Authorization: Basic " +
           kCredentials + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto conn = dial(c.proxy, hub);
    Error err = errorOf(conn);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(proxy.request(), c.request);
    EXPECT_EQ(conn->buffered(), first.size());
    EXPECT_EQ(runner_.run(strand_, readExactly(*conn, first.size())), first);
    runner_.run(strand_, conn->close());
  }
}

// Through an https proxy the bytes behind the answer come out of its TLS session: they are read
// first, in order, before anything the session still carries, and the close ends the proxy's
// connection.
TEST_F(ProxyDialTest, KeepsWhatFollowsAnHttpsProxysAnswerInOrder) {
  const std::string first(3000, 'h');
  FakeProxy proxy(runner_.ioc(), "HTTP/1.1 200 Connection established\r\n\r\n" + first);
  TlsFront front(runner_.ioc(), pki_.leaf, proxy.port());
  auto conn = dial(proxyURL("https", loopback(front.port())), "hub.example:443");
  Error err = errorOf(conn);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(proxy.request(), "CONNECT hub.example:443 HTTP/1.1\r\nHost: hub.example:443\r\n\r\n");
  EXPECT_GT(conn->buffered(), 0u);
  EXPECT_EQ(runner_.run(strand_, readExactly(*conn, first.size())), first);
  EXPECT_EQ(conn->buffered(), 0u);
  runner_.run(strand_, conn->close());
  EXPECT_TRUE(eventually([&] { return proxy.closedByPeer() == 1; }));
}

TEST_F(ProxyDialTest, RefusesEveryAnswerButTwoHundredAndClosesTheConnection) {
  struct Case {
    std::string answer;
    std::string want;  // after "proxy ADDR"
  };
  const Case cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", " refused CONNECT hub.example:443: 204 No Content"},
      {"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       " refused CONNECT hub.example:443: 407 Proxy Authentication Required"},
      {"HTTP/1.1 502 bad  GATEWAY\r\nContent-Length: 3\r\n\r\nbad",
       " refused CONNECT hub.example:443: 502 bad  GATEWAY"},
      {"SSH-2.0-OpenSSH\r\n\r\n", ": bad version"},
      {"HTTP/1.1 200\r\n\r\n", ": bad status"},
  };
  for (const auto& c : cases) {
    FakeProxy proxy(runner_.ioc(), c.answer);
    auto conn = dial(proxyURL("http", loopback(proxy.port()), true), "hub.example:443");
    Error err = errorOf(conn);
    EXPECT_FALSE(conn);
    EXPECT_EQ(err.text(), "proxy " + loopback(proxy.port()) + c.want);
    expectNoSecrets(err);
    EXPECT_TRUE(eventually([&] { return proxy.closedByPeer() == 1; })) << c.answer;
  }
}

// After a failed CONNECT exchange, a TLS session with the proxy is closed with its alert only when
// the answer was read (a refusal, or an answer that does not parse); after a transfer that failed,
// ended or ran out of time the connection is cut.
TEST(ProxySession, InOrderOnlyAfterAnAnswerWasRead) {
  namespace http = boost::beast::http;
  struct Case {
    const char* name;
    Error err;
    bool intact;
  };
  const Case cases[] = {
      {"refused", Error("proxy p:1 refused CONNECT h:443: 407 Proxy Authentication Required"),
       true},
      {"does not parse", proxyError("p:1", Error(http::error::bad_version)), true},
      {"ended before the answer", proxyError("p:1", Error(http::error::end_of_stream)), false},
      {"read failed", proxyError("p:1", Error(net::error::connection_reset)), false},
      {"ran out of time", proxyError("p:1", Error(make_error_code(errc::timeout))), false},
  };
  for (const auto& c : cases) EXPECT_EQ(sessionIntact(c.err), c.intact) << c.name;
}

TEST_F(ProxyDialTest, RefusesOtherSchemesOnlyAfterConnecting) {
  FakeProxy proxy(runner_.ioc(), "");
  auto conn = dial(proxyURL("socks5", loopback(proxy.port()), true), "hub.example:443");
  Error err = errorOf(conn);
  EXPECT_FALSE(conn);
  EXPECT_EQ(err.text(), "proxy scheme \"socks5\" is not supported (http or https)");
  EXPECT_TRUE(eventually([&] { return proxy.closedByPeer() == 1; }));
  EXPECT_EQ(proxy.accepted(), 1);

  // Unreachable, the dial's own error comes first.
  test::HeldPort refusing;
  auto closed = uint16_t(refusing.port());
  conn = dial(proxyURL("socks5", loopback(closed), true), "hub.example:443");
  err = errorOf(conn);
  EXPECT_TRUE(err.text().starts_with("proxy " + loopback(closed) + ": ")) << err.text();
  EXPECT_TRUE(err.is(net::error::connection_refused)) << err.text();
  expectNoSecrets(err);
}

TEST_F(ProxyDialTest, EndsAtTheAttemptsDeadlineWhenTheProxyNeverAnswers) {
  FakeProxy silent(runner_.ioc(), "");
  TlsFront front(runner_.ioc(), pki_.leaf, silent.port());
  for (const ProxyURL& proxy : {proxyURL("http", loopback(silent.port()), true),
                                proxyURL("https", loopback(front.port()), true)}) {
    auto start = Clock::now();
    auto conn = dial(proxy, "hub.example:443", 300ms);
    Error err = errorOf(conn);
    auto took = Clock::now() - start;
    EXPECT_FALSE(conn);
    EXPECT_EQ(err.text(), "proxy " + proxyAddress(proxy) + ": i/o timeout");
    EXPECT_TRUE(err.is(errc::timeout));
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s) << proxy.scheme;
  }
  // The requests arrived, and both connections were closed by the dial.
  EXPECT_TRUE(eventually([&] { return silent.closedByPeer() == 2; }));
}

TEST_F(ProxyDialTest, EndsAtOnceAtTheStop) {
  // A listener that accepts and never says a word: the http dial waits for the answer, the
  // https dial for the server's TLS hello.
  // The stop comes once the proxy holds the connection, however long getting there took.
  FakeProxy silent(runner_.ioc(), "");
  int connections = 0;
  for (const std::string scheme : {"http", "https"}) {
    Context parent = Context::withTimeout(root_, 30s);
    Context attempt = Context::withTimeout(parent, 20s);
    ++connections;
    std::atomic<Clock::rep> stoppedAt{0};
    std::thread stopper([&] {
      if (eventually([&] { return silent.accepted() == connections; }))
        stoppedAt = Clock::now().time_since_epoch().count();
      parent.cancel();
    });
    auto conn = *runner_.run(
        strand_, dialOptional(attempt, strand_, proxyURL(scheme, loopback(silent.port())),
                              "hub.example:443"));
    Error err = errorOf(conn);
    stopper.join();
    ASSERT_NE(stoppedAt.load(), 0) << scheme << ": the proxy never got the connection";
    EXPECT_LT(Clock::now() - Clock::time_point(Clock::duration(stoppedAt.load())), 1s) << scheme;
    EXPECT_FALSE(conn);
    EXPECT_EQ(err.text(), "proxy " + loopback(silent.port()) + ": context canceled");
  }
  EXPECT_TRUE(eventually([&] { return silent.closedByPeer() == 2; }));
}

}  // namespace
}  // namespace vell
