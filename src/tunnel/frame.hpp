#pragma once
// Frames on a tunnel stream: the stream with its watch and read buffer, and the reader and the
// writer of frames over the codec.
#include "net/await.hpp"
#include "net/borrowed.hpp"
#include "net/error.hpp"
#include "net/watch.hpp"
#include "text/duration.hpp"
#include "tunnel/codec.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <tuple>

namespace vell {

// The one error for a datagram that does not fit a frame.
inline const error_code errTooBig = errc::too_big;

// The bytes read from a stream and not yet taken. Sized for the largest frame, so a read never
// has to grow it; it may start with bytes read before the stream became a tunnel (what followed
// the upgrade head), which are kept even when they are more.
inline void prepareReadBuffer(boost::beast::flat_buffer& buffer, size_t reserve,
                              std::string_view initial = {}) {
  buffer.max_size(std::max(kMaxFrame, initial.size()));
  buffer.reserve(std::max(reserve, initial.size()));
  buffer.commit(net::buffer_copy(buffer.prepare(initial.size()), net::buffer(initial)));
}

inline std::span<const uint8_t> held(const boost::beast::flat_buffer& buffer) {
  auto b = buffer.data();
  return {static_cast<const uint8_t*>(b.data()), b.size()};
}

// A tunnel stream owned with its watch and its read buffer (the hub's taken-over connection;
// in tests any Asio stream). Held by shared_ptr: a close from another thread keeps it alive.
template <class Next>
struct TunnelLink {
  // now is the clock of the stream's deadlines (tests give their own).
  explicit TunnelLink(Next stream, size_t reserve = 0, std::string_view initial = {},
                      StreamWatch::Now now = &StreamWatch::Clock::now)
      : next(std::move(stream)),
        watch(
            next.get_executor(),
            [this] {
              error_code ignored;
              if constexpr (requires { next.close(ignored); })
                next.close(ignored);
              else
                next.close();
            },
            now),
        io(next, watch) {
    prepareReadBuffer(buffer, reserve, initial);
    // Reads and writes are tried at once and wait for readiness only when the socket has
    // nothing to give or no room (see WatchedStream::tryNow).
    if constexpr (WatchedStream<Next>::kTriesNow) {
      error_code ignored;
      next.non_blocking(true, ignored);
    }
  }
  TunnelLink(const TunnelLink&) = delete;
  TunnelLink& operator=(const TunnelLink&) = delete;

  Next next;
  StreamWatch watch;
  WatchedStream<Next> io;
  boost::beast::flat_buffer buffer;
};

struct FrameResult {
  size_t length = 0;  // payload bytes, at the start of the caller's buffer; 0 for a keepalive
  error_code ec;      // errc::eof between frames, errc::unexpected_eof inside one, or the read's
};

// Reads at least need more bytes into buffer, as many as fit without growing it (need itself
// may grow it, up to its limit). The buffer is given to the read as plain memory: Asio's
// dynamic-buffer reads would work on a copy of a Beast buffer.
template <class Stream>
net::awaitable<std::tuple<error_code, size_t>> readAtLeast(Stream& stream,
                                                           boost::beast::flat_buffer& buffer,
                                                           size_t need) {
  auto room = buffer.prepare(std::max(buffer.capacity() - buffer.size(), need));
  size_t got = 0;
  if (auto ec = stream.tryNow(
          StreamWatch::kRead, [&](auto& next, auto& e) { return next.read_some(room, e); }, got)) {
    buffer.commit(got);
    co_return std::tuple{*ec, got};
  }
  if (got >= need) {
    buffer.commit(got);
    co_return std::tuple{error_code{}, got};
  }
  auto [ec, n] =
      co_await net::async_read(stream, room + got, net::transfer_at_least(need - got), useTuple);
  buffer.commit(got + n);
  co_return std::tuple{ec, got + n};
}

// Reads until buffer holds at least one whole frame (or the header of one over the limit);
// whatever more is ready comes along. The end of the stream gives errc::eof between frames and
// errc::unexpected_eof inside one.
template <class Stream>
net::awaitable<error_code> readWholeFrame(Stream& stream, boost::beast::flat_buffer& buffer) {
  for (;;) {
    auto bytes = held(buffer);
    if (splitFirstFrame(bytes).status != FrameSplit::kNeedMore) co_return error_code{};
    size_t whole =
        bytes.size() < kHeaderSize ? kHeaderSize : kHeaderSize + decodeHeader(bytes.data());
    auto [ec, n] = co_await readAtLeast(stream, buffer, whole - bytes.size());
    if (ec == errc::eof && buffer.size() > 0) ec = errc::unexpected_eof;
    if (ec) co_return ec;
  }
}

// Frames read through a buffer the tunnel owns for as long as it lives: for a stream whose
// readiness says nothing about its bytes (a TLS session keeps records of its own), and in tests.
template <class Stream>
class BufferReader {
 public:
  BufferReader(Stream& stream, boost::beast::flat_buffer& buffer)
      : stream_(stream), buffer_(buffer) {}
  // The bytes read and not yet taken; whole frames first.
  std::span<const uint8_t> held() const { return vell::held(buffer_); }
  // Takes n bytes of whole frames off the front.
  void consume(size_t n) { buffer_.consume(n); }
  // Reads until held() starts with a whole frame, as readWholeFrame.
  net::awaitable<error_code> readWholeFrame() { return vell::readWholeFrame(stream_, buffer_); }

 private:
  Stream& stream_;
  boost::beast::flat_buffer& buffer_;
};

// Frames read from a plain socket into a block borrowed from the I/O thread, taken only once
// the socket has bytes to give: an idle tunnel holds no read buffer. Between reads, the part of
// a frame that has not all arrived stays in kept, the tunnel's own buffer, when it is small (a
// part of one common datagram); a larger part keeps the block until its frame is whole. kept
// may hold the first bytes (what followed the upgrade head). Runs on the stream's strand.
template <class Stream>
class BorrowingReader {
 public:
  // Bytes of an unfinished frame up to this many move into kept between reads.
  static constexpr size_t kKeptTail = 2048;
  struct Block {
    uint8_t bytes[kMaxFrame];
  };

  BorrowingReader(Stream& stream, boost::beast::flat_buffer& kept) : stream_(stream), kept_(kept) {}

  std::span<const uint8_t> held() const {
    if (block_) return {block_->bytes + start_, end_ - start_};
    return vell::held(kept_);
  }

  // Takes n bytes of whole frames off the front. Once no whole frame is left, the block goes
  // back (with a small rest moved into kept): the caller may suspend next, e.g. to answer
  // keepalive frames, and must not hold a block it has no use for meanwhile.
  void consume(size_t n) {
    if (!block_) {
      kept_.consume(n);
      return;
    }
    start_ += n;
    if (splitFirstFrame(held()).status == FrameSplit::kNeedMore) settle();
  }

  // Reads until held() starts with a whole frame (or the header of one over the limit); what
  // else is ready comes along. Ends as readWholeFrame does.
  net::awaitable<error_code> readWholeFrame() {
    for (;;) {
      auto bytes = held();
      if (splitFirstFrame(bytes).status != FrameSplit::kNeedMore) co_return error_code{};
      if (drained_) {
        // Nothing to read: wait with empty hands, under the read deadline. The wait re-arms
        // the socket's readiness, so bytes that came after the last read still wake it.
        settle();
        StreamWatch& w = stream_.watch();
        if (auto ec = w.begin(StreamWatch::kRead)) co_return ec;
        auto [wec] = co_await stream_.next().async_wait(net::socket_base::wait_read, useTuple);
        if (auto ec = w.end(StreamWatch::kRead, wec)) co_return ec;
        drained_ = false;
        continue;
      }
      if (!block_) {
        // kept holds less than one frame here, which always fits a block.
        block_ = Borrowed<Block>::take();
        start_ = 0;
        end_ = bytes.size();
        if (end_ > 0) std::memcpy(block_->bytes, bytes.data(), end_);
        kept_.consume(end_);
      } else if (start_ > 0) {
        std::memmove(block_->bytes, block_->bytes + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      size_t got = 0;
      auto room = net::buffer(block_->bytes + end_, kMaxFrame - end_);
      if (auto ec = stream_.tryNow(
              StreamWatch::kRead, [&](auto& next, auto& e) { return next.read_some(room, e); },
              got)) {
        end_ += got;
        if (*ec == errc::eof && end_ > start_) co_return make_error_code(errc::unexpected_eof);
        co_return *ec;
      }
      end_ += got;
      // A read that left room took all the socket had, so the next one waits first instead of
      // asking an empty socket (a wasted system call per round trip with one frame in flight).
      drained_ = got < room.size();
    }
  }

 private:
  // Gives the block back, moving what it still holds into kept, unless that is too much.
  void settle() {
    if (!block_) return;
    size_t rest = end_ - start_;
    if (rest > kKeptTail) return;
    if (rest > 0)
      kept_.commit(
          net::buffer_copy(kept_.prepare(rest), net::buffer(block_->bytes + start_, rest)));
    block_.giveBack();
    start_ = end_ = 0;
  }

  Stream& stream_;
  boost::beast::flat_buffer& kept_;
  Borrowed<Block> block_;
  size_t start_ = 0, end_ = 0;  // the held bytes in block_
  bool drained_ = false;        // the last read found the socket empty, or emptied it
};

// Reads one frame into buf, through buffer (the frames already read come first). A keepalive
// frame returns at once with length 0. A length over buf.size() gives errTooBig with the payload
// left unread (the stream is then out of step and must be ended). Runs on the stream's strand;
// one reader per stream.
template <class Stream>
net::awaitable<FrameResult> readFrame(Stream& stream, boost::beast::flat_buffer& buffer,
                                      std::span<uint8_t> buf) {
  for (;;) {
    auto bytes = held(buffer);
    auto split = splitFirstFrame(bytes, buf.size());
    if (split.status == FrameSplit::kTooBig) {
      buffer.consume(kHeaderSize);
      co_return FrameResult{0, errTooBig};
    }
    if (split.status == FrameSplit::kFrame) {
      if (!split.payload.empty())
        std::memcpy(buf.data(), split.payload.data(), split.payload.size());
      buffer.consume(bytes.size() - split.rest.size());
      co_return FrameResult{split.payload.size(), {}};
    }
    if (auto ec = co_await readWholeFrame(stream, buffer)) co_return FrameResult{0, ec};
  }
}

// Writes all of b onto a watched stream. Each write_some is given all that is left: Asio's
// composed write would hand the stream at most 16 buffers at a time, and a TLS stream, which
// flattens what one write_some gets into one record, would then make a record per 16 frames.
template <class Stream, class Buffers>
net::awaitable<error_code> writeAll(Stream& stream, const Buffers& b) {
  size_t done = 0;
  if (auto ec = stream.tryNow(
          StreamWatch::kWrite, [&](auto& next, auto& e) { return next.write_some(b, e); }, done))
    co_return *ec;
  size_t left = net::buffer_size(b) - done;
  if (left == 0) co_return error_code{};
  boost::beast::buffers_suffix<Buffers> rest(b);
  rest.consume(done);
  while (left > 0) {
    auto [ec, n] = co_await stream.async_write_some(rest, useTuple);
    if (ec) co_return ec;
    rest.consume(n);
    left -= n;
  }
  co_return error_code{};
}

// Writes whole frames onto a watched stream it does not own. Callers on the stream's strand may
// write concurrently: an async lock is held for one frame, so frames never mix, and each frame
// leaves in one write with a fresh write deadline when the timeout is positive. No allocation
// per frame and no copy buffer: a header goes out in front of its payload as a gather write.
template <class Stream>
class frameWriter {
 public:
  frameWriter(Stream& stream, Duration timeout)
      : mu_(stream.watch().executor(), 1), stream_(stream), timeout_(timeout) {}

  // Writes one datagram (an empty one is a keepalive frame). Over 65535 bytes: errTooBig,
  // nothing written and no deadline touched.
  net::awaitable<error_code> write(std::span<const uint8_t> datagram) {
    if (auto ec = co_await lock()) co_return ec;
    Unlock unlock{*this};
    if (datagram.size() > kMaxDatagram) co_return errTooBig;
    uint8_t header[kHeaderSize];
    encodeHeader(datagram.size(), header);
    renew();
    // A lone header goes out as the one buffer it is (a TLS stream would copy a sequence).
    if (datagram.empty()) co_return co_await writeAll(stream_, net::buffer(header));
    co_return co_await writeAll(
        stream_, std::array<net::const_buffer, 2>{net::buffer(header),
                                                  net::buffer(datagram.data(), datagram.size())});
  }
  // Writes whole frames that the caller laid out back to back, headers included, as one write
  // under the lock with one fresh deadline. The stream carries exactly the bytes that writing
  // them one by one would; only the number of system calls differs.
  net::awaitable<error_code> writeFrames(std::span<const uint8_t> frames) {
    return writeFrames(net::const_buffer(frames.data(), frames.size()));
  }

  // The same for whole frames given as a sequence of buffers (a frame may span several). Taken
  // by value: the sequence lives in the coroutine for as long as the write runs.
  template <class ConstBufferSequence>
  net::awaitable<error_code> writeFrames(ConstBufferSequence frames) {
    if (auto ec = co_await lock()) co_return ec;
    Unlock unlock{*this};
    renew();
    co_return co_await writeAll(stream_, frames);
  }

  StreamWatch& watch() { return stream_.watch(); }

 private:
  // A channel of plain signals counts what it holds; one of values would keep a queue for them.
  using Lock = net::experimental::channel<void()>;
  void renew() {
    if (timeout_.count() > 0) stream_.watch().setWriteDeadline(stream_.watch().now() + timeout_);
  }
  net::awaitable<error_code> lock() {
    if (mu_.try_send()) co_return error_code{};
    auto [ec] = co_await mu_.async_send(useTuple);
    co_return ec;
  }
  void unlock() {
    mu_.try_receive([](auto&&...) {});
  }
  // Gives the lock back on every way out of a write.
  struct Unlock {
    frameWriter& w;
    ~Unlock() { w.unlock(); }
  };
  Lock mu_;
  Stream& stream_;
  Duration timeout_;
};

}  // namespace vell
