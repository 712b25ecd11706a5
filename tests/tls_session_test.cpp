// The client's TLS session against Asio's own TLS stream on the far end of a loopback connection:
// every byte once and in order through a transport that takes a little at a time, several records
// taken in one read, and the ends of a session in the terms the tunnel's watch reads.
#include "client/tls_session.hpp"

#include "net/await.hpp"
#include "net/watch.hpp"
#include "support/asio_runner.hpp"
#include "support/certs.hpp"
#include "support/wait.hpp"
#include "tunnel/frame.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vell {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// A session and its far end, the far end run synchronously on a blocking socket by the test.
struct Pair {
  test::AsioRunner io;
  net::any_io_executor strand = io.strand();
  ssl::context clientCtx{ssl::context::tls_client}, serverCtx{ssl::context::tls_server};
  std::optional<TlsSession<tcp::socket>> client;
  std::optional<ssl::stream<tcp::socket>> server;

  // sndbuf, when set, is the client's send buffer.
  explicit Pair(int sndbuf = 0) {
    serverCtx.use_certificate_chain(net::buffer(test::testCerts().leaf.certPem));
    serverCtx.use_private_key(net::buffer(test::testCerts().leaf.keyPem), ssl::context::pem);
    clientCtx.add_certificate_authority(net::buffer(test::testCerts().ca.certPem));
    clientCtx.set_verify_mode(ssl::verify_peer);
    tcp::acceptor acceptor(io.ioc(), {net::ip::address_v4::loopback(), 0});
    tcp::socket a(strand), b(io.ioc());
    if (sndbuf > 0) {
      a.open(tcp::v4());
      a.set_option(net::socket_base::send_buffer_size(sndbuf));
    }
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    client.emplace(std::move(a), clientCtx);
    client->set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    server.emplace(std::move(b), serverCtx);
    error_code serverEc;
    std::thread hello([&] { server->handshake(ssl::stream_base::server, serverEc); });
    error_code clientEc = io.run(strand, client->handshake());
    hello.join();
    EXPECT_FALSE(clientEc) << clientEc.message();
    EXPECT_FALSE(serverEc) << serverEc.message();
  }
  ~Pair() { io.stop(); }

  // One read through the session's own asynchronous read: tried, and waited for if empty.
  std::pair<error_code, size_t> readOnce(std::span<uint8_t> into) {
    auto read = [&]() -> net::awaitable<std::pair<error_code, size_t>> {
      auto [ec, n] =
          co_await client->async_read_some(net::buffer(into.data(), into.size()), useTuple);
      co_return std::pair{ec, n};
    };
    return io.run(strand, read());
  }
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + i / 251);
  return v;
}

// A writer over a small send buffer meets short writes all the time: the records that left only
// in part wait in the session, and what the writer offers again is counted, not sent twice.
TEST(TlsSession, EveryByteArrivesOnceAndInOrderThroughShortWrites) {
  Pair p(4096);
  const auto data = pattern(3 << 20);
  std::vector<uint8_t> got(data.size());
  error_code readEc;
  std::atomic<bool> readAll = false;
  std::thread reader([&] {
    // Reads in small pieces, so that the client's socket is full most of the time.
    for (size_t at = 0; at < got.size() && !readEc;)
      at += p.server->read_some(
          net::buffer(got.data() + at, std::min<size_t>(3000, got.size() - at)), readEc);
    readAll = true;
  });
  auto write = [&]() -> net::awaitable<error_code> {
    StreamWatch watch(p.strand, [&] { p.client->next_layer().close(); });
    WatchedStream<TlsSession<tcp::socket>> stream(*p.client, watch);
    frameWriter<WatchedStream<TlsSession<tcp::socket>>> writer(stream, 0s);
    // Gather lists of uneven pieces, as frame headers and payloads are.
    for (size_t at = 0; at < data.size();) {
      std::array<net::const_buffer, 3> list;
      for (auto& b : list) {
        size_t n = std::min<size_t>(at % 5000 + 2, data.size() - at);
        b = net::buffer(data.data() + at, n);
        at += n;
      }
      if (auto ec = co_await writer.writeFrames(list)) co_return ec;
    }
    co_return error_code{};
  };
  error_code ec = p.io.run(p.strand, write(), 30s);
  // Bytes the session kept would never come: the reader is cut loose after a while.
  if (!test::eventually([&] { return readAll.load(); }))
    ::shutdown(p.server->next_layer().native_handle(), SHUT_RDWR);
  reader.join();
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_FALSE(readEc) << readEc.message();
  EXPECT_TRUE(got == data);
}

// Records waiting together are taken in one read, however many there are: Asio's stream read
// one record per system call.
TEST(TlsSession, ARoomyReadTakesEveryWaitingRecord) {
  Pair p;
  constexpr size_t kRecords = 12, kSize = 1000;
  const auto data = pattern(kRecords * kSize);
  for (size_t i = 0; i < kRecords; ++i)
    net::write(*p.server, net::buffer(data.data() + i * kSize, kSize));
  // Each record's ciphertext is larger than its plaintext; wait until all of it is queued.
  int fd = p.client->lowest_layer().native_handle();
  ASSERT_TRUE(test::eventually([&] {
    int queued = 0;
    return ioctl(fd, FIONREAD, &queued) == 0 && size_t(queued) > data.size();
  }));
  std::vector<uint8_t> got(64 * 1024);
  auto [ec, n] = p.readOnce(got);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(n, data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
}

// The ends of a session as the watch reads them: a close alert is the end of the stream, a bare
// close of the connection is a truncated stream (both end the tunnel as an end of stream), and a
// reset is the transport's own error.
TEST(TlsSession, EndsAreToldApart) {
  struct Case {
    const char* name;
    void (*end)(ssl::stream<tcp::socket>&);
    error_code want;
  };
  const Case cases[] = {
      {"close alert",
       [](ssl::stream<tcp::socket>& s) {
         // Sends the alert, then waits for the client's answer or its close.
         error_code ignored;
         s.shutdown(ignored);
       },
       net::error::eof},
      {"bare close",
       [](ssl::stream<tcp::socket>& s) {
         error_code ignored;
         s.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
       },
       ssl::error::stream_truncated},
      {"reset",
       [](ssl::stream<tcp::socket>& s) {
         s.next_layer().set_option(net::socket_base::linger(true, 0));
         s.next_layer().close();
       },
       net::error::connection_reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    net::write(*p.server, net::buffer(std::string("last words")));
    std::thread ender([&] { c.end(*p.server); });
    std::vector<uint8_t> got(64);
    // What was sent before the end is read first, then the end.
    size_t total = 0;
    error_code ec;
    for (int i = 0; i < 4 && !ec; ++i) {
      size_t n = 0;
      std::tie(ec, n) = p.readOnce(std::span<uint8_t>(got).subspan(total));
      total += n;
    }
    p.client->next_layer().close();
    ender.join();
    if (c.want != net::error::connection_reset) {
      EXPECT_EQ(total, 10u);
    }
    EXPECT_EQ(ec, c.want) << ec.message();
  }
}

}  // namespace
}  // namespace vell
