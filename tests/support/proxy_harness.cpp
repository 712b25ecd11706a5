#include "support/proxy_harness.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vell::test {

namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;
using namespace net::experimental::awaitable_operators;

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "vell-proxy-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

uint16_t freeLoopbackPort() {
  net::io_context ioc;
  tcp::acceptor a(ioc, {net::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

namespace {

bool accepts(uint16_t port) {
  net::io_context ioc;
  tcp::socket s(ioc);
  error_code ec;
  s.connect({net::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.good()) throw std::runtime_error("cannot write " + path);
}

Tinyproxy::Tinyproxy(const TempDir& dir, uint16_t connectPort, const std::string& basicAuth) {
  port_ = freeLoopbackPort();
  std::ostringstream conf;
  conf << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\nConnectPort " << connectPort
       << "\nTimeout 30\nMaxClients 16\nSyslog Off\nLogLevel Info\n"
       << "LogFile \"" << dir.file("tinyproxy.log") << "\"\nPidFile \"" << dir.file("tinyproxy.pid")
       << "\"\n";
  if (!basicAuth.empty()) conf << "BasicAuth " << basicAuth << "\n";
  writeFile(dir.file("tinyproxy.conf"), conf.str());

  std::string confPath = dir.file("tinyproxy.conf"), outPath = dir.file("tinyproxy.out");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string prog = "/usr/bin/tinyproxy";
  char* argv[] = {prog.data(), const_cast<char*>("-d"), const_cast<char*>("-c"), confPath.data(),
                  nullptr};
  int rc = posix_spawn(&pid_, prog.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start tinyproxy");

  auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("tinyproxy exited: " + slurp(outPath) +
                               slurp(dir.file("tinyproxy.log")));
    }
    if (accepts(port_)) return;
    std::this_thread::sleep_for(20ms);
  }
  throw std::runtime_error("tinyproxy did not listen within 5 s");
}

Tinyproxy::~Tinyproxy() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool runUntilTrue(net::io_context& ioc, const std::function<bool()>& pred,
                  std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < end) {
    if (ioc.stopped()) ioc.restart();
    ioc.run_one_until(std::min(end, std::chrono::steady_clock::now() + 10ms));
  }
  return pred();
}

namespace {

ssl::context serverContext(const KeyPair& cert) {
  ssl::context ctx(ssl::context::tls_server);
  ctx.use_certificate_chain(net::buffer(cert.certPem));
  ctx.use_private_key(net::buffer(cert.keyPem), ssl::context::pem);
  return ctx;
}

// The accept loop of the servers below: one session coroutine per connection.
template <class Session>
net::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, Session session) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    net::co_spawn(acceptor->get_executor(), session(std::move(socket)), rethrowIfFailed);
  }
}

std::shared_ptr<tcp::acceptor> loopbackAcceptor(net::io_context& ioc) {
  return std::make_shared<tcp::acceptor>(ioc, tcp::endpoint{net::ip::make_address("127.0.0.1"), 0});
}

template <class From, class To>
net::awaitable<void> pipe(From& from, To& to) {
  char buf[4096];
  for (;;) {
    auto [ec, n] =
        co_await from.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    auto [wec, w] =
        co_await net::async_write(to, net::buffer(buf, n), net::as_tuple(net::use_awaitable));
    if (wec) co_return;
  }
}

}  // namespace

struct TlsEchoServer::State {
  ssl::context ctx;
  std::shared_ptr<tcp::acceptor> acceptor;
};

TlsEchoServer::TlsEchoServer(net::io_context& ioc, const KeyPair& cert)
    : state_(std::make_shared<State>(State{serverContext(cert), loopbackAcceptor(ioc)})) {
  auto session = [s = state_](tcp::socket socket) -> net::awaitable<void> {
    ssl::stream<tcp::socket> tls(std::move(socket), s->ctx);
    auto [ec] =
        co_await tls.async_handshake(ssl::stream_base::server, net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    co_await pipe(tls, tls);
  };
  net::co_spawn(ioc, acceptLoop(state_->acceptor, session), rethrowIfFailed);
}

TlsEchoServer::~TlsEchoServer() {
  error_code ignored;
  state_->acceptor->close(ignored);
}

uint16_t TlsEchoServer::port() const {
  return state_->acceptor->local_endpoint().port();
}

struct TlsFront::State {
  ssl::context ctx;
  std::shared_ptr<tcp::acceptor> acceptor;
  uint16_t backend;
};

TlsFront::TlsFront(net::io_context& ioc, const KeyPair& cert, uint16_t backendPort)
    : state_(
          std::make_shared<State>(State{serverContext(cert), loopbackAcceptor(ioc), backendPort})) {
  auto session = [s = state_](tcp::socket socket) -> net::awaitable<void> {
    ssl::stream<tcp::socket> tls(std::move(socket), s->ctx);
    auto [ec] =
        co_await tls.async_handshake(ssl::stream_base::server, net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    tcp::socket backend(tls.get_executor());
    auto [cec] = co_await backend.async_connect({net::ip::make_address("127.0.0.1"), s->backend},
                                                net::as_tuple(net::use_awaitable));
    if (cec) co_return;
    co_await (pipe(tls, backend) || pipe(backend, tls));
  };
  net::co_spawn(ioc, acceptLoop(state_->acceptor, session), rethrowIfFailed);
}

TlsFront::~TlsFront() {
  error_code ignored;
  state_->acceptor->close(ignored);
}

uint16_t TlsFront::port() const {
  return state_->acceptor->local_endpoint().port();
}

struct FakeProxy::State {
  std::shared_ptr<tcp::acceptor> acceptor;
  std::string answer;
  std::string request;
  int accepted = 0;
  int closedByPeer = 0;
};

FakeProxy::FakeProxy(net::io_context& ioc, std::string answer)
    : state_(std::make_shared<State>(State{loopbackAcceptor(ioc), std::move(answer), {}, 0, 0})) {
  auto session = [s = state_](tcp::socket socket) -> net::awaitable<void> {
    ++s->accepted;
    std::string buf;
    auto [ec, n] = co_await net::async_read_until(socket, net::dynamic_buffer(buf), "\r\n\r\n",
                                                  net::as_tuple(net::use_awaitable));
    if (!ec) {
      s->request = buf.substr(0, n);
      if (!s->answer.empty())
        co_await net::async_write(socket, net::buffer(s->answer),
                                  net::as_tuple(net::use_awaitable));
      char sink[512];
      do {
        std::tie(ec, n) =
            co_await socket.async_read_some(net::buffer(sink), net::as_tuple(net::use_awaitable));
      } while (!ec);
    }
    if (ec == net::error::eof || ec == net::error::connection_reset) ++s->closedByPeer;
  };
  net::co_spawn(ioc, acceptLoop(state_->acceptor, session), rethrowIfFailed);
}

FakeProxy::~FakeProxy() {
  error_code ignored;
  state_->acceptor->close(ignored);
}

uint16_t FakeProxy::port() const {
  return state_->acceptor->local_endpoint().port();
}
std::string FakeProxy::request() const {
  return state_->request;
}
int FakeProxy::accepted() const {
  return state_->accepted;
}
int FakeProxy::closedByPeer() const {
  return state_->closedByPeer;
}

}  // namespace vell::test
