// Name resolution under the dialer: names from /etc/hosts and numeric hosts with no query, names
// from DNS in both families, getaddrinfo's texts for names that do not resolve, and a look-up
// whose server never answers ended at once by the attempt's end.
#include "net/resolve.hpp"
#include "net/dial.hpp"
#include "net/tcp_options.hpp"
#include "support/asio_runner.hpp"
#include "support/dns_stub.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/wait.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace vell {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using net::ip::tcp;
using test::DnsStub;
using Endpoints = std::vector<tcp::endpoint>;

class ResolveTest : public ::testing::Test {
 protected:
  // Points the resolver at stub for the rest of the test.
  void use(const DnsStub& stub) { servers_.emplace("VELL_DNS_SERVERS", stub.server()); }

  ErrorOr<Endpoints> resolve(const std::string& host, const std::string& port = "443") {
    auto root = Context::background(io_.executor());
    return io_.run(io_.strand(), resolveTCP(root, io_.strand(), host, port));
  }

  // The error of a dial that must fail, or empty when it connected.
  Error dialError(const Context& attempt, const std::string& host, const std::string& port) {
    auto dial = [&](net::any_io_executor ex) -> net::awaitable<Error> {
      co_return errorOf(co_await dialTCP(attempt, ex, host, port));
    };
    auto ex = io_.strand();
    return io_.run(ex, dial(ex), 10s);
  }

  test::AsioRunner io_;
  std::optional<test::ScopedEnv> servers_;
};

// What the system's getaddrinfo gives, through Asio's resolver as the dialer used it before.
Endpoints getaddrinfoOf(const std::string& host) {
  net::io_context ioc;
  tcp::resolver r(ioc);
  Endpoints out;
  for (const auto& e : r.resolve(host, "443")) out.push_back(e.endpoint());
  return out;
}

TEST_F(ResolveTest, HostsFileAndNumericHostsAsGetaddrinfoWithNoQuery) {
  DnsStub stub(DnsStub::Reply::Silent);
  use(stub);
  for (std::string host : {"localhost", "127.0.0.1", "::1", "", "127.1"}) {
    auto r = resolve(host);
    ASSERT_TRUE(r) << host << ": " << r.error().text();
    EXPECT_EQ(*r, getaddrinfoOf(host)) << host;
  }
  EXPECT_EQ(stub.queries(), 0);

  auto badService = resolve("127.0.0.1", "no-such-service");
  ASSERT_FALSE(badService);
  EXPECT_EQ(badService.error().text(), "Service not found");
}

TEST_F(ResolveTest, NamesFromDnsInBothFamiliesAndTheDialConnects) {
  DnsStub stub(DnsStub::Reply::Table,
               {{"hub.test", "127.0.0.1"}, {"hub.test", "::1"}, {"v4.test", "127.0.0.1"}});
  use(stub);
  auto r = resolve("hub.test");
  ASSERT_TRUE(r) << r.error().text();
  // RFC 6724, as glibc sorts: the IPv6 loopback before the IPv4 one.
  EXPECT_EQ(*r, (Endpoints{{net::ip::make_address("::1"), 443},
                           {net::ip::make_address("127.0.0.1"), 443}}));

  tcp::acceptor listener(io_.ioc(), {net::ip::make_address("127.0.0.1"), 0});
  auto root = Context::background(io_.executor());
  EXPECT_FALSE(dialError(root, "v4.test", std::to_string(listener.local_endpoint().port())));
}

TEST_F(ResolveTest, NamesThatDoNotResolveKeepGetaddrinfosTexts) {
  struct Case {
    DnsStub::Reply reply;
    error_code code;
    std::string text;
  };
  const Case cases[] = {
      {DnsStub::Reply::NoSuchName, net::error::host_not_found, "Host not found (authoritative)"},
      // A name that has no address: no data, which getaddrinfo reports as no such name.
      {DnsStub::Reply::Table, net::error::host_not_found, "Host not found (authoritative)"},
      {DnsStub::Reply::ServerFailure, net::error::host_not_found_try_again,
       "Host not found (non-authoritative), try again later"},
  };
  for (const auto& c : cases) {
    DnsStub stub(c.reply, {{"nosuch.test", "no address"}});
    use(stub);
    auto r = resolve(c.reply == DnsStub::Reply::Table ? "nosuch.test" : "hub.test");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_TRUE(r.error().is(c.code)) << c.text;
    EXPECT_TRUE(r.error().code() ==
                net::error::make_error_code(static_cast<net::error::netdb_errors>(c.code.value())));
  }
  // No server at all: the query is refused, as when the machine's resolver is down.
  test::UdpPeer deaf;
  deaf.setDeaf(true);
  servers_.emplace("VELL_DNS_SERVERS", "127.0.0.1:" + std::to_string(deaf.port()));
  auto r = resolve("hub.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Host not found (non-authoritative), try again later");
}

TEST_F(ResolveTest, TheAttemptsEndEndsALookUpThatNeverAnswers) {
  DnsStub stub(DnsStub::Reply::Silent);
  use(stub);
  net::steady_timer reactorUp(io_.ioc());  // Asio opens its reactor's descriptors on first use
  int fdsBefore = test::countOpenFds();
  auto root = Context::background(io_.executor());
  {
    SCOPED_TRACE("time limit");
    // c-ares alone would wait 5 s for its first try; the dial must end with the attempt.
    auto attempt = Context::withTimeout(root, 100ms);
    EXPECT_EQ(dialError(attempt, "hub.test", "443").text(), "context deadline exceeded");
  }
  {
    SCOPED_TRACE("stop");
    int asked = stub.queries();
    std::thread stopper([&] {
      test::eventually([&] { return stub.queries() > asked; });
      root.cancel();
    });
    EXPECT_EQ(dialError(Context::withTimeout(root, 1h), "hub.test", "443").text(),
              "context canceled");
    stopper.join();
  }
  EXPECT_GT(stub.queries(), 1);
  EXPECT_EQ(test::countOpenFds(), fdsBefore) << "a look-up left its sockets open";
}

// The words of one of the kernel's lists of congestion controls.
std::vector<std::string> congestionControls(const std::string& list) {
  std::ifstream in("/proc/sys/net/ipv4/" + list);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool holds(const std::vector<std::string>& words, const std::string& w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// A dialled connection carries a tunnel's options: no Nagle delay, the unsent limit, and the
// tunnel's congestion control where the host allows it to this user (root may pick any the
// kernel has); elsewhere the host's default stays.
TEST_F(ResolveTest, TheDialledConnectionCarriesTheTunnelsOptions) {
  struct Options {
    std::string failed;  // empty: dialled
    int noDelay = 0, unsentLimit = 0;
    std::string congestion;
  };
  net::io_context ioc;
  tcp::acceptor listener(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  auto dial = [&](net::any_io_executor ex) -> net::awaitable<Options> {
    auto socket = co_await dialTCP(Context::background(ex), ex, "127.0.0.1",
                                   std::to_string(listener.local_endpoint().port()));
    Options o;
    if (!socket) {
      o.failed = errorOf(socket).text();
      co_return o;
    }
    const int fd = socket->native_handle();
    socklen_t len = sizeof o.noDelay;
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &o.noDelay, &len);
    len = sizeof o.unsentLimit;
    ::getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &o.unsentLimit, &len);
    char name[16] = {};
    len = sizeof name;
    ::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len);
    o.congestion = name;
    co_return o;
  };
  auto ex = io_.strand();
  const Options o = io_.run(ex, dial(ex), 10s);
  ASSERT_EQ(o.failed, "");
  EXPECT_NE(o.noDelay, 0);
  EXPECT_EQ(o.unsentLimit, kUnsentLimit);

  const std::string tunnels = kTunnelCongestionControl;
  const bool allowed =
      holds(congestionControls("tcp_allowed_congestion_control"), tunnels) ||
      (::geteuid() == 0 && holds(congestionControls("tcp_available_congestion_control"), tunnels));
  std::string want = tunnels;
  if (!allowed) std::ifstream("/proc/sys/net/ipv4/tcp_congestion_control") >> want;
  EXPECT_EQ(o.congestion, want) << (allowed ? "allowed" : "not allowed to this user");
}

}  // namespace
}  // namespace vell
