#pragma once
// The parts that the proxy tests run against: tinyproxy as a real CONNECT proxy, a TLS echo
// server standing in for the hub, a TLS front that turns a plain proxy into an https one, and a
// fake proxy that records the request and answers as told. All on loopback, all bounded.
#include "support/certs.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace vell::test {

namespace net = boost::asio;

void writeFile(const std::string& path, const std::string& text);
using namespace std::chrono_literals;

// A directory of its own under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A loopback port that was free a moment ago.
uint16_t freeLoopbackPort();

// Sets an environment variable for the life of the guard, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// tinyproxy in the foreground on a free loopback port, allowing CONNECT to connectPort only;
// with basicAuth ("user password") it asks for those credentials. Stopped by the destructor.
class Tinyproxy {
 public:
  Tinyproxy(const TempDir& dir, uint16_t connectPort, const std::string& basicAuth = {});
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Runs the io_context until aw completes, at most limit; throws when the time runs out.
template <class T>
T runUntil(net::io_context& ioc, net::awaitable<T> aw, std::chrono::milliseconds limit = 10s) {
  struct Outcome {
    bool done = false;
    std::exception_ptr error;
    std::optional<T> value;
  };
  auto out = std::make_shared<Outcome>();
  net::co_spawn(ioc, std::move(aw), [out](std::exception_ptr e, T v) {
    out->done = true;
    out->error = e;
    if (!e) out->value.emplace(std::move(v));
  });
  auto end = std::chrono::steady_clock::now() + limit;
  while (!out->done && std::chrono::steady_clock::now() < end) {
    if (ioc.stopped()) ioc.restart();
    ioc.run_one_until(end);
  }
  if (!out->done) throw std::runtime_error("the operation did not end in time");
  if (out->error) std::rethrow_exception(out->error);
  return std::move(*out->value);
}

inline void runUntil(net::io_context& ioc, net::awaitable<void> aw,
                     std::chrono::milliseconds limit = 10s) {
  auto done = [](net::awaitable<void> a) -> net::awaitable<bool> {
    co_await std::move(a);
    co_return true;
  };
  runUntil<bool>(ioc, done(std::move(aw)), limit);
}

// Runs the io_context until pred holds, at most limit; gives pred's last answer.
bool runUntilTrue(net::io_context& ioc, const std::function<bool()>& pred,
                  std::chrono::milliseconds limit = 5s);

// A TLS server on loopback that sends back every byte it receives.
class TlsEchoServer {
 public:
  TlsEchoServer(net::io_context& ioc, const KeyPair& cert);
  ~TlsEchoServer();
  uint16_t port() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Terminates TLS on loopback and passes the bytes on to a plain TCP port on 127.0.0.1.
class TlsFront {
 public:
  TlsFront(net::io_context& ioc, const KeyPair& cert, uint16_t backendPort);
  ~TlsFront();
  uint16_t port() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A proxy that records the first request head of each connection and answers it with answer
// (nothing at all when answer is empty), then holds the connection until the peer closes it.
class FakeProxy {
 public:
  FakeProxy(net::io_context& ioc, std::string answer);
  ~FakeProxy();
  uint16_t port() const;
  std::string request() const;  // the last request head received, up to its empty line
  int accepted() const;
  int closedByPeer() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Rethrows what a test coroutine threw, so a failure inside a server shows in the test.
inline void rethrowIfFailed(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

}  // namespace vell::test
