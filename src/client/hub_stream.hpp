#pragma once
// The client's tunnel stream: the TLS connection to the hub over bufferedConn, owned with its
// watch and its read buffer as every tunnel stream is (TunnelLink), and closed the TLS way.
#include "base/error.hpp"
#include "client/buffered_conn.hpp"
#include "net/watch.hpp"
#include "tunnel/frame.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <memory>

namespace vell {

class HubStream : public std::enable_shared_from_this<HubStream> {
 public:
  // Tried at once like a socket; a gather write (frame headers and payloads) leaves in full
  // records.
  using Tls = TlsSession<bufferedConn>;
  using Io = WatchedStream<Tls>;

  // The connection's executor must be the client's strand; it becomes the stream's strand.
  // The stream keeps its TLS settings alive for as long as it lives. reserve is the read
  // buffer's first size.
  HubStream(bufferedConn conn, std::shared_ptr<boost::asio::ssl::context> tls, size_t reserve);

  // Runs the client handshake; on the stream's strand, before any read or write.
  boost::asio::awaitable<error_code> handshake();
  Tls& tls() { return link_.next; }
  // Every read and write after the handshake goes through io; reads through buffer, which
  // may already hold the first frames.
  Io& io() { return link_.io; }
  boost::beast::flat_buffer& buffer() { return link_.buffer; }
  StreamWatch& watch() { return link_.watch; }
  // Closes the stream, from any thread: after the close alert when the session is in order.
  void close() {
    boost::asio::dispatch(watch().executor(),
                          [self = shared_from_this()] { self->watch().close(); });
  }

  // How long the close alert may take before the connection is cut.
  static constexpr auto kShutdownLimit = std::chrono::seconds(1);

 private:
  void closeTransport();
  boost::asio::awaitable<void> shutdownThenClose();
  void closeSocket();

  std::shared_ptr<boost::asio::ssl::context> ctx_;
  TunnelLink<Tls> link_;
  bool handshaking_ = false;
  bool handshakeDone_ = false;
  // A TLS operation that a close interrupted leaves the session in no state to say goodbye.
  bool interrupted_ = false;
};

// One tunnel stream as connect gives it, or the error that kept it from being made.
using HubConn = ErrorOr<std::shared_ptr<HubStream>>;

}  // namespace vell
