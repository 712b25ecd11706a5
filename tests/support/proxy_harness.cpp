/*
 * Runs three kinds of loopback server on a caller's io_context: a TLS echo, a TLS front for a
 * plain port and a scripted proxy. Each constructor opens an acceptor and spawns acceptLoop, which
 * starts one session coroutine per connection. A server object and its session closure share one
 * State. The destructors only post the close of the acceptor, which ends the accept loop once the
 * io_context runs it; they do not wait, and they close no accepted connection.
 */
#include "support/proxy_harness.hpp"

#include "net/await.hpp"
#include "support/asio_runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <mutex>

namespace net = boost::asio;

namespace vell::test {

namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;
using namespace net::experimental::awaitable_operators;

namespace {

ssl::context serverContext(const KeyPair& cert) {
  // The context is made for the server role only; both certificate and key are read from PEM text
  // in memory.
  ssl::context ctx(ssl::context::tls_server);
  ctx.use_certificate_chain(net::buffer(cert.certPem));
  ctx.use_private_key(net::buffer(cert.keyPem), ssl::context::pem);
  return ctx;
}

// The accept loop of the servers below: one session coroutine per connection.
template <class Session>
net::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, Session session) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(useTuple);
    // Any accept error ends the loop, including the one that closing the acceptor causes.
    if (ec) co_return;
    // The session runs on the acceptor's executor and is not awaited, so a slow connection does
    // not delay the next accept.
    net::co_spawn(acceptor->get_executor(), session(std::move(socket)), rethrowIfFailed);
  }
}

std::shared_ptr<tcp::acceptor> loopbackAcceptor(net::io_context& ioc) {
  // Port 0 lets the system choose a free port. This constructor also binds and listens, so clients
  // can connect before the accept loop has run.
  return std::make_shared<tcp::acceptor>(ioc, tcp::endpoint{net::ip::make_address("127.0.0.1"), 0});
}

// The accept loop may be waiting on another thread: the close goes to the acceptor's executor.
void closeLater(const std::shared_ptr<tcp::acceptor>& acceptor) {
  // The handler holds its own reference, so the acceptor outlives the server object until the
  // close has run.
  net::post(acceptor->get_executor(), [acceptor] {
    error_code ignored;
    acceptor->close(ignored);
  });
}

template <class From, class To>
net::awaitable<void> pipe(From& from, To& to) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(net::buffer(buf), useTuple);
    if (ec) co_return;
    // async_write sends all n bytes before the next read reuses buf. That strict alternation lets
    // from and to be the same stream, as in the echo server.
    auto [wec, w] = co_await net::async_write(to, net::buffer(buf, n), useTuple);
    if (wec) co_return;
  }
}

}  // namespace

struct TlsEchoServer::State {
  ssl::context ctx;
  std::shared_ptr<tcp::acceptor> acceptor;
  // Initialised from acceptor, so it must be declared after it. Keeping the number lets port()
  // answer from any thread without touching the acceptor.
  uint16_t port = acceptor->local_endpoint().port();
};

TlsEchoServer::TlsEchoServer(net::io_context& ioc, const KeyPair& cert)
    : state_(std::make_shared<State>(State{serverContext(cert), loopbackAcceptor(ioc)})) {
  auto session = [s = state_](tcp::socket socket) -> net::awaitable<void> {
    ssl::stream<tcp::socket> tls(std::move(socket), s->ctx);
    auto [ec] = co_await tls.async_handshake(ssl::stream_base::server, useTuple);
    if (ec) co_return;
    // Reading from and writing to the same stream makes the echo.
    co_await pipe(tls, tls);
  };
  net::co_spawn(ioc, acceptLoop(state_->acceptor, session), rethrowIfFailed);
}

TlsEchoServer::~TlsEchoServer() {
  closeLater(state_->acceptor);
}

uint16_t TlsEchoServer::port() const {
  return state_->port;
}

struct TlsFront::State {
  ssl::context ctx;
  std::shared_ptr<tcp::acceptor> acceptor;
  uint16_t backend;
  // This too reads acceptor, so the member order matters; the braces that build State leave it out
  // to get this default.
  uint16_t port = acceptor->local_endpoint().port();
};

TlsFront::TlsFront(net::io_context& ioc, const KeyPair& cert, uint16_t backendPort)
    : state_(
          std::make_shared<State>(State{serverContext(cert), loopbackAcceptor(ioc), backendPort})) {
  auto session = [s = state_](tcp::socket socket) -> net::awaitable<void> {
    ssl::stream<tcp::socket> tls(std::move(socket), s->ctx);
    auto [ec] = co_await tls.async_handshake(ssl::stream_base::server, useTuple);
    if (ec) co_return;
    tcp::socket backend(tls.get_executor());
    // The backend is dialled only after the handshake, so with the backend down a client completes
    // TLS and then loses the connection.
    auto [cec] =
        co_await backend.async_connect({net::ip::make_address("127.0.0.1"), s->backend}, useTuple);
    if (cec) co_return;
    // The first direction to end cancels the other, and both sockets close on return. A half-close
    // is therefore not passed on: the rest of the other direction is dropped.
    co_await (pipe(tls, backend) || pipe(backend, tls));
  };
  net::co_spawn(ioc, acceptLoop(state_->acceptor, session), rethrowIfFailed);
}

TlsFront::~TlsFront() {
  closeLater(state_->acceptor);
}

uint16_t TlsFront::port() const {
  return state_->port;
}

struct FakeProxy::State {
  // The mutex and atomics make State immovable, so make_shared has to construct it in place
  // through this constructor.
  State(std::shared_ptr<tcp::acceptor> a, std::string ans)
      : acceptor(std::move(a)), answer(std::move(ans)) {}
  std::shared_ptr<tcp::acceptor> acceptor;
  std::string answer;
  uint16_t port = acceptor->local_endpoint().port();
  mutable std::mutex mu;
  std::string request;  // under mu
  // Counted on the io_context and read by tests on other threads, hence atomic.
  std::atomic<int> accepted{0};
  std::atomic<int> closedByPeer{0};
};

FakeProxy::FakeProxy(net::io_context& ioc, std::string answer)
    : state_(std::make_shared<State>(loopbackAcceptor(ioc), std::move(answer))) {
  auto session = [s = state_](tcp::socket socket) -> net::awaitable<void> {
    ++s->accepted;
    std::string buf;
    // n counts up to and including the empty line, but buf may hold more. With a 60-byte head and
    // 5 bytes after it, buf has 65 and n is 60.
    auto [ec, n] =
        co_await net::async_read_until(socket, net::dynamic_buffer(buf), "\r\n\r\n", useTuple);
    if (!ec) {
      {
        std::lock_guard lock(s->mu);
        // Each connection overwrites the previous head. The inner block releases the lock before
        // the coroutine suspends in the write.
        s->request = buf.substr(0, n);
      }
      if (!s->answer.empty()) co_await net::async_write(socket, net::buffer(s->answer), useTuple);
      char sink[512];
      // Later bytes are read and discarded; only a read error, such as the peer's close, ends the
      // loop and leaves its reason in ec.
      do {
        std::tie(ec, n) = co_await socket.async_read_some(net::buffer(sink), useTuple);
      } while (!ec);
    }
    // A peer that closes before completing its head is counted as well, since ec then comes from
    // the first read. Other errors are not counted.
    if (ec == net::error::eof || ec == net::error::connection_reset) ++s->closedByPeer;
  };
  net::co_spawn(ioc, acceptLoop(state_->acceptor, session), rethrowIfFailed);
}

FakeProxy::~FakeProxy() {
  closeLater(state_->acceptor);
}

uint16_t FakeProxy::port() const {
  return state_->port;
}
std::string FakeProxy::request() const {
  // The string is copied under the lock, as a session may be replacing it at the same time.
  std::lock_guard lock(state_->mu);
  return state_->request;
}
int FakeProxy::accepted() const {
  return state_->accepted;
}
int FakeProxy::closedByPeer() const {
  return state_->closedByPeer;
}

}  // namespace vell::test
