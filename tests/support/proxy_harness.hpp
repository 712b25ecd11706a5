#pragma once
// The parts that the proxy tests run against besides tinyproxy: a TLS echo server standing in
// for the hub, a TLS front that turns a plain proxy into an https one, and a fake proxy that
// records the request and answers as told. All on loopback; each serves on the io_context it is
// given and may be read from any thread.
#include "support/certs.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace vell::test {

// A TLS server on loopback that sends back every byte it receives.
class TlsEchoServer {
 public:
  TlsEchoServer(boost::asio::io_context& ioc, const KeyPair& cert);
  ~TlsEchoServer();
  uint16_t port() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Terminates TLS on loopback and passes the bytes on to a plain TCP port on 127.0.0.1.
class TlsFront {
 public:
  TlsFront(boost::asio::io_context& ioc, const KeyPair& cert, uint16_t backendPort);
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
  FakeProxy(boost::asio::io_context& ioc, std::string answer);
  ~FakeProxy();
  uint16_t port() const;
  std::string request() const;  // the last request head received, up to its empty line
  int accepted() const;
  int closedByPeer() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vell::test
