#pragma once
// The connection beneath the hub's TLS on the client: a TCP connection straight to the hub, or a
// connection to a proxy after its CONNECT answer (plain TCP to an http proxy, TLS to an https
// proxy). Its one job is that choice of transport, made once per connection: the bytes that
// followed a proxy's answer wait in Beast's buffered_read_stream over the transport, and the
// hub's TLS runs over this as TlsSession<bufferedConn> (it meets Asio's AsyncStream
// requirements, and can be tried without blocking).
#include "client/tls_session.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <chrono>
#include <variant>

namespace vell {

// A transport with the bytes that followed a proxy's answer in front of its own: the answer is
// read into buffer() over next_layer(), and whatever came behind it is read first. With nothing
// held, reads go straight to the transport.
template <class Transport>
using AfterAnswer = boost::beast::buffered_read_stream<Transport, boost::beast::flat_buffer>;

class bufferedConn {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;
  using TlsToProxy = TlsSession<boost::asio::ip::tcp::socket>;
  // Straight to the hub, or to an http proxy.
  using Plain = AfterAnswer<boost::asio::ip::tcp::socket>;
  // To an https proxy, over its TLS session.
  using OverTls = AfterAnswer<TlsToProxy>;

  explicit bufferedConn(boost::asio::ip::tcp::socket tcp)
      : conn_(std::in_place_type<Plain>, std::move(tcp)) {}
  explicit bufferedConn(Plain conn) : conn_(std::move(conn)) {}
  explicit bufferedConn(OverTls conn) : conn_(std::move(conn)) {}

  bufferedConn(bufferedConn&&) = default;
  bufferedConn& operator=(bufferedConn&&) = default;

  executor_type get_executor() { return socket().get_executor(); }
  lowest_layer_type& lowest_layer() { return socket().lowest_layer(); }
  const lowest_layer_type& lowest_layer() const {
    return std::visit(
        [](const auto& c) -> const lowest_layer_type& { return boost::beast::get_lowest_layer(c); },
        conn_);
  }
  // The TCP connection underneath (to the hub or to the proxy).
  boost::asio::ip::tcp::socket& socket() {
    return std::visit(
        [](auto& c) -> boost::asio::ip::tcp::socket& { return boost::beast::get_lowest_layer(c); },
        conn_);
  }
  // How many bytes that followed the proxy's answer are still to be read.
  size_t buffered() const {
    return std::visit([](const auto& c) { return c.buffer().size(); }, conn_);
  }

  // Closes the connection: to an https proxy after the TLS close alert, whose exchange gets at
  // most bound (a proxy that never answers it must not hold the close up). Runs on the
  // connection's executor, with no other operation pending on the TLS session.
  boost::asio::awaitable<void> close(
      std::chrono::steady_clock::duration bound = std::chrono::milliseconds(500));

  // One try that never blocks (the TLS session put the socket in non-blocking mode): the
  // bytes after the proxy's answer first, then the transport's.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    return std::visit([&](auto& c) { return c.read_some(buffers, ec); }, conn_);
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    return std::visit([&](auto& c) { return c.write_some(buffers, ec); }, conn_);
  }
  // Waits until the transport is ready for w (through an https proxy: for what its session's
  // last try waits for).
  template <class WaitToken>
  auto async_wait(boost::asio::socket_base::wait_type w, WaitToken&& token) {
    return boost::asio::async_initiate<WaitToken, void(boost::system::error_code)>(
        [this](auto handler, boost::asio::socket_base::wait_type w) {
          std::visit([&](auto& c) { c.next_layer().async_wait(w, std::move(handler)); }, conn_);
        },
        token, w);
  }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          std::visit([&](auto& c) { c.async_read_some(bufs, std::move(handler)); }, conn_);
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, size_t)>(
        [this](auto handler, const ConstBufferSequence& bufs) {
          std::visit([&](auto& c) { c.async_write_some(bufs, std::move(handler)); }, conn_);
        },
        token, buffers);
  }

 private:
  std::variant<Plain, OverTls> conn_;
};

}  // namespace vell
