#pragma once
// The connection beneath the hub's TLS on the client: a TCP connection straight to the hub, or a
// connection to a proxy after its CONNECT answer (plain TCP to an http proxy, TLS to an https
// proxy) whose bytes that followed the answer are read first. It meets Asio's AsyncStream
// requirements, so boost::asio::ssl::stream<bufferedConn> runs the hub's TLS over it.
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace vell {

class bufferedConn {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;
  using TlsToProxy = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  // Straight to the hub, or to an http proxy with what followed its answer.
  explicit bufferedConn(boost::asio::ip::tcp::socket tcp, std::string leftover = {})
      : tcp_(std::move(tcp)), r_(std::move(leftover)) {}
  // To an https proxy over TLS, with what followed its answer.
  bufferedConn(std::unique_ptr<TlsToProxy> tls, std::string leftover)
      : tcp_(tls->get_executor()), tls_(std::move(tls)), r_(std::move(leftover)) {}

  bufferedConn(bufferedConn&&) = default;
  bufferedConn& operator=(bufferedConn&&) = default;

  executor_type get_executor() { return socket().get_executor(); }
  lowest_layer_type& lowest_layer() { return socket().lowest_layer(); }
  const lowest_layer_type& lowest_layer() const {
    return tls_ ? tls_->lowest_layer() : tcp_.lowest_layer();
  }
  // The TCP connection underneath (to the hub or to the proxy).
  boost::asio::ip::tcp::socket& socket() { return tls_ ? tls_->next_layer() : tcp_; }
  size_t buffered() const { return r_.size() - rpos_; }

  // Closes the connection: to an https proxy after the TLS close alert, whose exchange gets at
  // most bound (a proxy that never answers it must not hold the close up). Runs on the
  // connection's executor, with no other operation pending on the TLS session.
  boost::asio::awaitable<void> close(
      std::chrono::steady_clock::duration bound = std::chrono::milliseconds(500));

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          if (rpos_ < r_.size()) {
            size_t n = boost::asio::buffer_copy(bufs, boost::asio::buffer(r_) + rpos_);
            rpos_ += n;
            if (rpos_ == r_.size()) {
              r_ = std::string();
              rpos_ = 0;
            }
            // Never complete inline: the caller may be a composed operation that expects not to
            // be re-entered.
            boost::asio::post(get_executor(), boost::asio::append(std::move(handler),
                                                                  boost::system::error_code{}, n));
            return;
          }
          if (tls_)
            tls_->async_read_some(bufs, std::move(handler));
          else
            tcp_.async_read_some(bufs, std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, size_t)>(
        [this](auto handler, const ConstBufferSequence& bufs) {
          if (tls_)
            tls_->async_write_some(bufs, std::move(handler));
          else
            tcp_.async_write_some(bufs, std::move(handler));
        },
        token, buffers);
  }

 private:
  boost::asio::ip::tcp::socket tcp_;
  std::unique_ptr<TlsToProxy> tls_;
  std::string r_;  // bytes that followed the proxy's answer, read before the connection's own
  size_t rpos_ = 0;
};

}  // namespace vell
