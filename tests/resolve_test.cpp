// Name resolution under the dialer: names from /etc/hosts and numeric hosts with no query, names
// from DNS in both families, getaddrinfo's texts for names that do not resolve, and a look-up
// whose server never answers ended at once by the attempt's end.
#include "net/resolve.hpp"
#include "net/dial.hpp"
#include "support/asio_runner.hpp"
#include "support/dns_stub.hpp"
#include "support/process.hpp"
#include "support/sockets.hpp"
#include "support/wait.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace vell
