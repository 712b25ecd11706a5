#pragma once
// The client's tunnel stream: the TLS connection to the hub over bufferedConn.
#include "net/buffered_reader.hpp"
#include "net/conn.hpp"
#include "net/error.hpp"
#include "net/stream.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>

namespace vell {

class HubStream final : public TunnelStream {
 public:
  using Tls = net::ssl::stream<bufferedConn>;

  // The connection's executor must be the client's strand; it becomes the stream's strand.
  // The stream keeps its TLS settings alive for as long as it lives.
  HubStream(bufferedConn conn, std::shared_ptr<net::ssl::context> tls);

  // Runs the client handshake; on the stream's strand, before any read or write.
  net::awaitable<error_code> handshake();
  Tls& tls() { return tls_; }
  // How long the close alert may take before the connection is cut.
  static constexpr auto kShutdownLimit = std::chrono::seconds(1);

 protected:
  net::awaitable<Result> doReadSome(net::mutable_buffer b) override;
  net::awaitable<error_code> doWriteAll(Gather b) override;
  void doClose() override;
  error_code mapError(error_code ec) const override;

 private:
  net::awaitable<void> shutdownThenClose();
  void closeSocket();

  std::shared_ptr<net::ssl::context> ctx_;
  Tls tls_;
  bool handshakeDone_ = false;
  // A TLS operation that a close interrupted leaves the session in no state to say goodbye.
  int pending_ = 0;
  bool interrupted_ = false;
};

// One tunnel stream as connect gives it. On success stream and reader are set: every later read
// goes through reader, which may already hold the first frames.
struct HubConn {
  std::shared_ptr<HubStream> stream;
  std::unique_ptr<BufferedReader> reader;
  Error err;
};

}  // namespace vell
