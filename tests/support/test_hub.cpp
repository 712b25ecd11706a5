/*
 * Runs a TLS server on the runner's thread: an accept loop spawns one coroutine per connection it
 * keeps, and each goes through handshake, upgrade request, answer and a read loop, leaving early
 * where the chosen stage says so. The test's thread looks in through atomic counters and through
 * two vectors guarded by a mutex. The connection list has no lock, so work on it must run on the
 * runner's thread.
 */
#include "support/test_hub.hpp"

#include "client/client.hpp"
#include "net/await.hpp"
#include "support/asio_runner.hpp"
#include "support/wait.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <list>
#include <mutex>

namespace net = boost::asio;

namespace vell::test {

using net::ip::tcp;
using Tls = net::ssl::stream<tcp::socket>;

struct TestHub::Impl : std::enable_shared_from_this<Impl> {
  AsioRunner runner{1};
  net::ssl::context tls{net::ssl::context::tls_server};
  tcp::acceptor acceptor{runner.ioc()};
  HubBehaviour behaviour;
  std::atomic<int> accepted{0};
  std::atomic<int> spoken{0};
  mutable std::mutex mu;
  std::vector<std::string> requests;
  std::vector<std::string> received;
  int served = 0;                       // touched only on the runner's one thread
  // Weak, so the list never keeps a connection open: its serve coroutine owns the stream, and
  // returning from there destroys the socket.
  std::list<std::weak_ptr<Tls>> conns;  // touched only on the runner's one thread

  net::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(useTuple);
      if (ec) co_return;
      // fetch_add gives the count before this connection: with refuseFirst = 2 the values 0 and 1
      // are closed and the third connection is served. Refused ones still count as accepted.
      if (accepted.fetch_add(1) < behaviour.refuseFirst) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      auto conn = std::make_shared<Tls>(std::move(socket), tls);
      conns.remove_if([](const auto& w) { return w.expired(); });
      conns.push_back(conn);
      net::co_spawn(runner.ioc(), serve(conn), rethrowIfFailed);
    }
  }

  net::awaitable<void> serve(std::shared_ptr<Tls> conn) {
    // served advances only in stage kEcho, and before the handshake, so a connection whose
    // handshake fails uses up a silent turn too. With silentFirst = 1 the first compares 0 >= 1
    // and stays silent, the second echoes.
    const bool echo = behaviour.stage == HubBehaviour::kEcho && served++ >= behaviour.silentFirst;
    if (behaviour.stage == HubBehaviour::kHangHandshake) {
      char byte;
      // Peeking shows that the client has spoken without consuming its bytes; the wait after it
      // then keeps the socket open and unanswered.
      auto [pec, pn] = co_await conn->next_layer().async_receive(
          net::buffer(&byte, 1), tcp::socket::message_peek, useTuple);
      if (!pec) spoken.fetch_add(1);
      co_await conn->next_layer().async_wait(tcp::socket::wait_error, useTuple);
      co_return;
    }
    auto [hec] = co_await conn->async_handshake(Tls::server, useTuple);
    if (hec) co_return;
    spoken.fetch_add(1);
    std::string head;
    auto [rec, n] =
        co_await net::async_read_until(*conn, net::dynamic_buffer(head), "\r\n\r\n", useTuple);
    if (rec) co_return;
    // The read may run past the empty line: with 114 bytes in head and n = 80, the last 34 are
    // tunnel bytes the client sent early.
    std::string leftover = head.substr(n);
    head.resize(n);
    size_t index;
    {
      std::lock_guard lock(mu);
      requests.push_back(head);
      // An index, not a reference: another connection's push_back may move the strings while this
      // coroutine is suspended.
      index = received.size();
      received.push_back(leftover);
    }
    switch (behaviour.stage) {
      case HubBehaviour::kHangAnswer: {
        char byte;
        co_await conn->async_read_some(net::buffer(&byte, 1), useTuple);
        co_return;
      }
      case HubBehaviour::kCloseAtRequest:
        conn->next_layer().close();
        co_return;
      default:
        break;
    }
    bool wellFormed =
        head.starts_with("GET " + std::string(kTunnelPath) + " HTTP/1.1\r\n") &&
        head.find("\r\nUpgrade: " + std::string(kTunnelProtocol) + "\r\n") != std::string::npos;
    std::string answer =
        wellFormed ? behaviour.answer + behaviour.afterAnswer
                   : "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    auto [wec, wn] = co_await net::async_write(*conn, net::buffer(answer), useTuple);
    if (wec || !wellFormed || behaviour.stage == HubBehaviour::kCloseAfterAnswer) {
      boost::system::error_code ignored;
      conn->next_layer().close(ignored);
      co_return;
    }
    // Echo: what arrived with the request first, then everything that follows.
    if (!leftover.empty() && echo) {
      auto [ec, m] = co_await net::async_write(*conn, net::buffer(leftover), useTuple);
      if (ec) co_return;
    }
    std::vector<char> buf(70000);
    for (;;) {
      auto [ec, m] = co_await conn->async_read_some(net::buffer(buf), useTuple);
      if (ec) break;
      {
        // Recorded before the echo goes out, so a test that has its bytes back already finds them
        // in received().
        std::lock_guard lock(mu);
        received[index].append(buf.data(), m);
      }
      if (!echo) continue;
      auto [wec2, wm] = co_await net::async_write(*conn, net::buffer(buf.data(), m), useTuple);
      if (wec2) break;
    }
    boost::system::error_code ignored;
    conn->next_layer().close(ignored);
  }
};

TestHub::TestHub(const KeyPair& cert, HubBehaviour behaviour) : impl_(std::make_shared<Impl>()) {
  impl_->behaviour = std::move(behaviour);
  // The hub serves whatever certificate a test gives it, weak ones too: judging it is the
  // client's part.
  SSL_CTX_set_security_level(impl_->tls.native_handle(), 0);
  if (impl_->behaviour.tls12)
    SSL_CTX_set_max_proto_version(impl_->tls.native_handle(), TLS1_2_VERSION);
  // Must follow the lowering of the security level, which OpenSSL also applies while loading a
  // certificate.
  impl_->tls.use_certificate_chain(net::buffer(cert.certPem));
  impl_->tls.use_private_key(net::buffer(cert.keyPem), net::ssl::context::pem);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned last, since the loop reads behaviour without a lock.
  net::co_spawn(impl_->runner.ioc(), impl_->acceptLoop(), rethrowIfFailed);
}

TestHub::~TestHub() {
  impl_->runner.stop();
}

int TestHub::accepted() const {
  return impl_->accepted.load();
}

// Ordered by when each request head was complete, not by accept order; a connection that never got
// that far has no entry.
std::vector<std::string> TestHub::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::vector<std::string> TestHub::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void TestHub::closeAll() {
  // Posted because conns belongs to the runner's thread, so the call may return before the sockets
  // are closed. The accept loop goes on, and a client can connect again.
  net::post(impl_->runner.ioc(), [impl = impl_.get()] {
    for (auto& weak : impl->conns)
      if (auto conn = weak.lock()) {
        boost::system::error_code ignored;
        conn->next_layer().close(ignored);
      }
    impl->conns.clear();
  });
}

bool TestHub::waitAccepted(int n, std::chrono::milliseconds limit) const {
  return eventually([&] { return accepted() >= n; }, limit);
}

// Except in kHangHandshake, this counts finished handshakes, so refused connections never add to
// it.
bool TestHub::waitSpoken(int n, std::chrono::milliseconds limit) const {
  return eventually([&] { return impl_->spoken.load() >= n; }, limit);
}

}  // namespace vell::test
