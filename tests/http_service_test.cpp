// The HTTP service on its own: the head's time limit, which also bounds a kept-alive
// connection's wait and a body, the takeover with the bytes already read, and a close that
// spares taken-over ones.
#include "hub/http_service.hpp"
#include "support/asio_runner.hpp"
#include "support/hub_fixture.hpp"
#include "support/sockets.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <future>

namespace vell {

namespace net = boost::asio;
namespace {

using namespace std::chrono_literals;
using net::ip::tcp;
using test::dialTcp;
using test::peerClosed;
using test::readResponse;
using test::readToEnd;
using test::sendAll;

class HttpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.handle("/hello", [](HttpExchange& ex) -> net::awaitable<void> {
      ex.response().body() = "hi\n";
      co_return;
    });
    // Takes the connection over, then answers on it itself a little later: what the client
    // sent after the head comes first, proving nothing was lost.
    router_.handle("/take", [this](HttpExchange& ex) -> net::awaitable<void> {
      auto t = ex.takeOver();
      takenOver_.set();
      net::steady_timer timer(ex.executor(), 300ms);
      co_await timer.async_wait(net::use_awaitable);
      std::string reply = t->initial + "|still here";
      co_await net::async_write(t->socket, net::buffer(reply), net::use_awaitable);
    });
    tcp::acceptor listener(runner_.ioc(), {net::ip::address_v4::loopback(), 0});
    port_ = listener.local_endpoint().port();
    service_ = std::make_unique<HttpService>(runner_.executor(), router_.handler(),
                                             HttpSettings{.HeadTimeout = 200ms,
                                                          .MaxHeadBytes = 16384,
                                                          .ErrorLog = nullptr,
                                                          .ConnectionExecutor = {},
                                                          .Answered = {}});
    served_ =
        net::co_spawn(service_->executor(), service_->serve(std::move(listener)), net::use_future);
  }
  void TearDown() override {
    service_->close();
    if (served_.valid()) {
      EXPECT_TRUE(test::ready(served_));
    }
    auto waited = net::co_spawn(runner_.ioc(), service_->wait(), net::use_future);
    EXPECT_TRUE(test::ready(waited));
    runner_.stop();
  }

  test::AsioRunner runner_{2};
  Router router_;
  std::unique_ptr<HttpService> service_;
  std::future<Error> served_;
  test::Event takenOver_;
  int port_ = 0;
};

TEST_F(HttpServiceTest, AStalledHeadIsCutAfterTheHeadTimeout) {
  auto fd = dialTcp(port_);
  sendAll(fd, "GET /hello HTTP/1.1\r\nHost:");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(peerClosed(fd));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

// A kept-alive connection waiting for its next request, or for the rest of a body, holds a
// descriptor: both waits end at the head's limit, so idle peers cannot use up the hub's.
TEST_F(HttpServiceTest, KeptAliveWaitsEndAtTheHeadLimit) {
  const std::string requests[] = {
      "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n",
      "POST /hello HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nten bytes.",
  };
  for (const auto& request : requests) {
    auto fd = dialTcp(port_);
    sendAll(fd, request);
    EXPECT_TRUE(readResponse(fd).ends_with("\r\n\r\nhi\n")) << request;
    auto answered = std::chrono::steady_clock::now();
    EXPECT_TRUE(peerClosed(fd)) << request;
    EXPECT_GE(std::chrono::steady_clock::now() - answered, 150ms) << request;
  }
}

TEST_F(HttpServiceTest, KeptAliveConnectionServesItsNextRequest) {
  auto fd = dialTcp(port_);
  for (int i = 0; i < 2; ++i) {
    sendAll(fd, "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(readResponse(fd).ends_with("\r\n\r\nhi\n"));
  }
}

TEST_F(HttpServiceTest, CloseCutsServedConnectionsButNotTakenOverOnes) {
  auto served = dialTcp(port_);
  sendAll(served, "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
  readResponse(served);
  auto taken = dialTcp(port_);
  sendAll(taken, "GET /take HTTP/1.1\r\nHost: h\r\n\r\nfirst bytes");
  ASSERT_TRUE(takenOver_.wait());
  service_->close();
  EXPECT_TRUE(peerClosed(served));
  EXPECT_EQ(readToEnd(taken), "first bytes|still here");
  EXPECT_TRUE(test::ready(served_));
  EXPECT_TRUE(served_.get().is(errc::service_closed));
}

TEST(CleanPath, MatchesTheRoutersIdeaOfCleanForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"", "/"},
      {"//a", "/a"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"/a/b/", "/a/b/"},
      {"/a//b//", "/a/b/"},
      {"/a/..", "/"},
      {"a", "/a"},
      {"/healthz", "/healthz"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

// Out of descriptors: the hub says so on standard error, pauses, and serves again once
// descriptors are free, without spinning.
TEST(HttpServiceProcess, AcceptFailuresAreRetriedAfterAPause) {
#ifdef __SANITIZE_ADDRESS__
  // UBSan checks a vptr by probing memory through a pipe; with no descriptor left that probe
  // fails and it reports a fault that is not there.
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own";
#endif
  auto started = test::startHubProcess([](int port) {
    return std::vector<std::string>{"/bin/bash", "-c",
                                    "ulimit -n 24; exec " + std::string(VELL_BINARY) +
                                        " server --port " + std::to_string(port)};
  });
  ASSERT_TRUE(started.child);
  auto& hub = *started.child;
  int port = started.port;
  std::vector<test::Fd> conns;
  for (int i = 0; i < 40; ++i) {
    auto fd = dialTcp(port, 2s);
    if (fd) conns.push_back(std::move(fd));
  }
  // Retried after pauses of 5, 10, 20, 40, 80 and 160 ms: a third of a second without descriptors.
  ASSERT_TRUE(hub.waitFor("http: accept error: ", 5s, 7)) << hub.output();
  conns.clear();
  EXPECT_TRUE(test::eventually([&] { return test::healthzAnswers(port); }));
  auto out = hub.output();
  int retries = 0;
  for (size_t at = out.find("http: accept error: "); at != std::string::npos;
       at = out.find("http: accept error: ", at + 1))
    ++retries;
  EXPECT_LT(retries, 40) << out;  // the pause doubles; a hot loop would log thousands
  hub.signal(SIGINT);
  EXPECT_EQ(hub.wait(10s), 0);
}

}  // namespace
}  // namespace vell
