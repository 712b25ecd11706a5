#pragma once
// The tunnel stream: a byte stream with separate read and write deadlines and a close that
// makes every pending operation fail at once. The hub's taken-over TCP connection and the
// client's TLS connection are both tunnel streams.
#include "net/done.hpp"
#include "net/error.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

namespace vell {

namespace net = boost::asio;

class TunnelStream : public std::enable_shared_from_this<TunnelStream> {
 public:
  using Clock = std::chrono::steady_clock;
  using Result = std::pair<error_code, size_t>;

  explicit TunnelStream(net::any_io_executor strand);
  virtual ~TunnelStream() = default;
  TunnelStream(const TunnelStream&) = delete;
  TunnelStream& operator=(const TunnelStream&) = delete;

  // The strand that owns the stream. readSome and writeAll run on it only; at most one read
  // and one write may be pending at a time.
  const net::any_io_executor& executor() const { return strand_; }

  // Reads at least one byte. A clean end of the stream gives errc::eof, a passed read deadline
  // errc::timeout, a close by this process errc::closed.
  net::awaitable<Result> readSome(net::mutable_buffer b);
  // The bytes of one write: a head (a frame header, say) and a body that follow each other on
  // the stream, without being copied together first. body may be empty.
  using Gather = std::array<net::const_buffer, 2>;

  // Writes all of b as one write operation; a passed write deadline gives errc::timeout.
  net::awaitable<error_code> writeAll(net::const_buffer b) { return writeAll(Gather{b, {}}); }
  net::awaitable<error_code> writeAll(Gather b);

  // Deadlines apply to operations started after they are set; a default time_point clears.
  // Keeping them as time stamps makes re-arming per frame cost no system call: one timer per
  // stream checks them lazily. When a pending operation's deadline passes, the stream closes.
  void setReadDeadline(Clock::time_point t) {
    deadline_[kRead].store(t.time_since_epoch().count());
  }
  void setWriteDeadline(Clock::time_point t) {
    deadline_[kWrite].store(t.time_since_epoch().count());
  }

  // Closes the stream from any thread; repeated closes do nothing more.
  void close();
  bool isClosed() const { return closedFlag_.load(); }
  // Fires when the stream closes, for waits that are not on the stream itself (a UDP socket
  // that is full) but must end with it.
  const DoneSignal& closedSignal() const { return closedSignal_; }

 protected:
  virtual net::awaitable<Result> doReadSome(net::mutable_buffer b) = 0;
  virtual net::awaitable<error_code> doWriteAll(Gather b) = 0;
  // Closes the transport; runs on the strand, once.
  virtual void doClose() = 0;
  // Maps a transport failure to the stream's own terms (eof, closed, timeout).
  virtual error_code mapError(error_code ec) const;

 private:
  enum Dir { kRead = 0, kWrite = 1 };
  error_code begin(Dir d);
  error_code end(Dir d, error_code ec);
  void arm();
  void onTimer(uint64_t gen);
  void closeOnStrand();

  net::any_io_executor strand_;
  std::atomic<Clock::rep> deadline_[2] = {0, 0};
  bool pending_[2] = {false, false};
  bool timedOut_[2] = {false, false};
  bool closed_ = false;
  bool ended_ = false;  // the read side saw the end of the stream
  std::atomic<bool> closedFlag_{false};
  DoneSignal closedSignal_;
  net::steady_timer timer_;
  bool armed_ = false;
  Clock::time_point armedFor_{};
  uint64_t timerGen_ = 0;
};

// The read side of a tunnel stream as an Asio AsyncReadStream, so that the library's algorithms
// (an HTTP head read) run over it with the stream's deadlines and ends. Reads go through
// readSome, on the stream's strand; a result is always delivered through the strand, never
// inside the call that started the read.
class TunnelReadStream {
 public:
  using executor_type = net::any_io_executor;
  explicit TunnelReadStream(TunnelStream& stream) : stream_(stream) {}
  executor_type get_executor() const { return stream_.executor(); }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return net::async_initiate<ReadToken, void(error_code, size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          net::mutable_buffer first = *net::buffer_sequence_begin(bufs);
          auto ex = stream_.executor();
          net::co_spawn(
              ex, stream_.readSome(first),
              [ex, h = std::move(handler)](std::exception_ptr e, TunnelStream::Result r) mutable {
                rethrowIfAny(e);
                net::post(ex, net::append(std::move(h), r.first, r.second));
              });
        },
        token, buffers);
  }

 private:
  TunnelStream& stream_;
};

// A plain TCP connection as a tunnel stream (the hub's taken-over connection).
class TcpStream final : public TunnelStream {
 public:
  // The socket's executor must be a strand; it becomes the stream's strand.
  explicit TcpStream(net::ip::tcp::socket socket);
  net::ip::tcp::socket& socket() { return socket_; }

 protected:
  net::awaitable<Result> doReadSome(net::mutable_buffer b) override;
  net::awaitable<error_code> doWriteAll(Gather b) override;
  void doClose() override;

 private:
  net::ip::tcp::socket socket_;
};

}  // namespace vell
