#pragma once
// An Asio stream in memory, for driving the frame reader and writer that production runs
// without a network: reads give the input in pieces of the sizes given (cycled), writes collect
// what was written. SocketLike adds what a socket in non-blocking mode offers (a read tried at
// once, a wait for readiness), so that the reader takes its socket path: a piece then arrives
// with each wait, as bytes do on a socket. Results are given inside the call that started the
// operation, up to a small depth of nesting, then posted as a socket's would be.
#include "base/error.hpp"
#include "tunnel/relay.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vell::test {

template <bool SocketLike>
class MemoryStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  MemoryStream(executor_type ex, std::string_view in, std::vector<size_t> pieces = {})
      : ex_(std::move(ex)), in_(in), pieces_(std::move(pieces)) {}
  executor_type get_executor() { return ex_; }
  void close() { closed_ = true; }
  std::string written;

  // The socket's face.
  void non_blocking(bool, error_code&) requires SocketLike {}
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& b, error_code& ec) requires SocketLike {
    if (!arrived_ && !in_.empty()) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    arrived_ = false;
    return take(b, ec);
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& b, error_code& ec) requires SocketLike {
    ec = {};
    return put(b);
  }
  template <class WaitToken>
  auto async_wait(boost::asio::socket_base::wait_type, WaitToken&& token) requires SocketLike {
    return boost::asio::async_initiate<WaitToken, void(error_code)>(
        [this](auto handler) {
          arrived_ = true;
          complete(std::move(handler), error_code());
        },
        token);
  }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(error_code, size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          error_code ec;
          size_t n = take(b, ec);
          complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(error_code, size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          size_t n = put(b);
          complete(std::move(handler), error_code(), n);
        },
        token, buffers);
  }

 private:
  // How deep results given at once may nest before one is posted: the reader starts its next
  // operation from inside the last one's handler.
  static constexpr int kMaxInlineDepth = 32;

  template <class MutableBufferSequence>
  size_t take(const MutableBufferSequence& b, error_code& ec) {
    ec = {};
    if (closed_) {
      ec = boost::asio::error::bad_descriptor;
      return 0;
    }
    if (in_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    size_t want = pieces_.empty() ? in_.size() : pieces_[next_++ % pieces_.size()];
    size_t n = boost::asio::buffer_copy(
        b, boost::asio::buffer(in_.data(), std::min(std::max<size_t>(want, 1), in_.size())));
    in_.remove_prefix(n);
    return n;
  }
  template <class ConstBufferSequence>
  size_t put(const ConstBufferSequence& b) {
    size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b);
         ++it) {
      boost::asio::const_buffer part(*it);
      written.append(static_cast<const char*>(part.data()), part.size());
      n += part.size();
    }
    return n;
  }
  template <class Handler, class... Args>
  void complete(Handler handler, Args... args) {
    static thread_local int depth = 0;
    if (depth >= kMaxInlineDepth) {
      boost::asio::post(ex_, boost::asio::append(std::move(handler), args...));
      return;
    }
    // Called straight: the caller runs on the handler's own executor (one strand), which is all
    // a dispatch there would check before making the same call.
    ++depth;
    std::move(handler)(args...);
    --depth;
  }

  executor_type ex_;
  std::string_view in_;
  std::vector<size_t> pieces_;
  size_t next_ = 0;
  bool arrived_ = false;
  bool closed_ = false;
};

// The far side of the relay's frames in a test: every datagram of a batch handed to
// onDatagram, in order, and the keepalive frames counted.
struct RecordingSink {
  std::function<void(std::string_view)> onDatagram;
  unsigned keepalivesRead = 0;
  bool ready() const { return true; }
  const boost::asio::ip::udp::endpoint* to() const { return nullptr; }
  boost::asio::awaitable<void> send(DatagramBatch& batch) {
    for (unsigned i = 0; i < batch.count; ++i)
      if (onDatagram)
        onDatagram({static_cast<const char*>(batch.iovs[i].iov_base), batch.iovs[i].iov_len});
    co_return;
  }
  boost::asio::awaitable<error_code> keepalives(unsigned n) {
    keepalivesRead += n;
    co_return error_code{};
  }
};

}  // namespace vell::test
