#pragma once
// Frames on a tunnel stream: the stream with its watch and read buffer, and the reader and the
// writer of frames over the codec, each followed by the steps it takes, in the order it takes
// them.
#include "base/error.hpp"
#include "net/await.hpp"
#include "net/borrowed.hpp"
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
#include <functional>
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
  buffer.commit(
      boost::asio::buffer_copy(buffer.prepare(initial.size()), boost::asio::buffer(initial)));
}

inline std::span<const uint8_t> held(const boost::beast::flat_buffer& buffer) {
  auto b = buffer.data();
  return {static_cast<const uint8_t*>(b.data()), b.size()};
}

// The one owner of a tunnel stream with its watch and its read buffer, for both modes: the hub's
// taken-over connection, the client's TLS stream (owned inside HubStream), in tests any Asio
// stream. A close ends the stream beneath (close, by default the stream's own close); it runs
// on the stream's strand. Held by shared_ptr or by an owner so held: a close from another
// thread keeps it alive.
template <class Next>
struct TunnelLink {
  // now is the clock of the stream's deadlines (tests give their own).
  explicit TunnelLink(Next stream, size_t reserve = 0, std::string_view initial = {},
                      StreamWatch::Now now = &StreamWatch::Clock::now,
                      std::function<void()> close = {})
      : next(std::move(stream)),
        watch(next.get_executor(),
              close ? std::move(close) : std::function<void()>([this] { closeNext(); }), now),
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

 private:
  // A stream without a close of its own (a TLS stream) is always given one.
  void closeNext() {
    error_code ignored;
    if constexpr (requires { next.close(ignored); })
      next.close(ignored);
    else if constexpr (requires { next.close(); })
      next.close();
  }
};

struct FrameResult {
  error_code ec;      // errc::eof between frames, errc::unexpected_eof inside one, or the read's
  size_t length = 0;  // payload bytes, at the start of the caller's buffer; 0 for a keepalive
};

// The one frame reader, for both modes: frames from a watched stream through its storage
// (OwnedBytes or BorrowedBytes). Runs on the stream's strand; one reader per stream.
template <class Stream, class Storage>
class FrameReader {
 public:
  FrameReader(Stream& stream, Storage storage) : stream_(stream), storage_(std::move(storage)) {}

  StreamWatch& watch() { return stream_.watch(); }
  // The bytes read and not yet taken; whole frames first.
  std::span<const uint8_t> held() const { return storage_.held(); }
  // Takes n bytes of whole frames off the front.
  void consume(size_t n) { storage_.consume(n); }

  // Reads until held() starts with a whole frame, or with the header of one whose payload is
  // over maxPayload (a caller's buffer); what else is ready comes along. The frame must be whole
  // limit after this read began: the deadline is set once here and holds however its bytes are cut
  // (a limit of zero leaves the stream's read deadline as it is). The end of the stream gives
  // errc::eof between frames and errc::unexpected_eof inside one.
  boost::asio::awaitable<error_code> readWholeFrame(Duration limit = {},
                                                    size_t maxPayload = kMaxDatagram) {
    auto bytes = held();
    if (splitFirstFrame(bytes, maxPayload).status != FrameSplit::kNeedMore) co_return error_code{};
    StreamWatch& w = watch();
    if (limit.count() > 0) w.setReadDeadline(w.now() + limit);
    for (;;) {
      const size_t need =
          (bytes.size() < kHeaderSize ? kHeaderSize : kHeaderSize + decodeHeader(bytes.data())) -
          bytes.size();
      boost::asio::mutable_buffer room;
      error_code ec;
      size_t n = 0;
      if constexpr (Stream::kTriesNow) {
        // Room is taken for each try only, and given back before any wait: a tunnel waiting for
        // its client never holds a borrowed block. The wait re-arms the socket's readiness, so
        // bytes that came after the last read still wake it.
        auto read = [&](auto& next, error_code& e) {
          room = storage_.room(need);
          return next.read_some(room, e);
        };
        if (!drained_) std::tie(ec, n) = stream_.tryNow(StreamWatch::kRead, read);
        if (!ec && n == 0)
          std::tie(ec, n) =
              co_await stream_.untilMoved(StreamWatch::kRead, read, [this] { storage_.settle(); });
      } else {
        room = storage_.room(need);
        std::tie(ec, n) = co_await stream_.readSome(room);
      }
      storage_.commit(n);
      if (ec == errc::eof && !held().empty()) co_return make_error_code(errc::unexpected_eof);
      if (ec) co_return ec;
      // A read that left room took all the socket had, so the next one waits first instead of
      // asking an empty socket (a wasted system call per round trip with one frame in flight).
      drained_ = Stream::kTriesNow && n < room.size();
      bytes = held();
      if (splitFirstFrame(bytes, maxPayload).status != FrameSplit::kNeedMore)
        co_return error_code{};
    }
  }

 private:
  Stream& stream_;
  Storage storage_;
  bool drained_ = false;  // the last read found the socket empty, or emptied it
};

// Where a FrameReader keeps the bytes it has read and not yet given out. Both give the bytes
// held (whole frames first), take whole frames off the front, and give room behind them for
// at least need more bytes (need never passes one frame).

// A buffer the tunnel owns for as long as it lives: for a stream whose readiness says nothing
// about its bytes (a TLS session keeps records of its own), and wherever memory per idle tunnel
// does not matter. It may start with the bytes that followed the upgrade head.
class OwnedBytes {
 public:
  explicit OwnedBytes(boost::beast::flat_buffer& buffer) : buffer_(buffer) {}
  std::span<const uint8_t> held() const { return vell::held(buffer_); }
  void consume(size_t n) { buffer_.consume(n); }
  // The buffer is given to the read as plain memory: Asio's dynamic-buffer reads would work
  // on a copy of a Beast buffer. As much room as there is without growing it.
  boost::asio::mutable_buffer room(size_t need) {
    return buffer_.prepare(std::max(buffer_.capacity() - buffer_.size(), need));
  }
  void commit(size_t n) { buffer_.commit(n); }
  void settle() {}

 private:
  boost::beast::flat_buffer& buffer_;
};

// Blocks borrowed from the I/O thread, taken only once the socket has bytes to give: an idle
// tunnel holds no read buffer. Between reads, the part of a frame that has not all arrived stays
// in kept, the tunnel's own buffer, when it is small (a part of one common datagram); a larger
// part keeps the block until its frame is whole. kept may hold the first bytes.
class BorrowedBytes {
 public:
  // Bytes of an unfinished frame up to this many move into kept between reads.
  static constexpr size_t kKeptTail = 2048;
  struct Block {
    uint8_t bytes[kMaxFrame];
  };

  explicit BorrowedBytes(boost::beast::flat_buffer& kept) : kept_(kept) {}

  std::span<const uint8_t> held() const {
    if (block_) return {block_->bytes + start_, end_ - start_};
    return vell::held(kept_);
  }
  // Once no whole frame is left, the block goes back (with a small rest moved into kept): the
  // caller may suspend next, e.g. to answer keepalive frames, and must not hold a block it has
  // no use for meanwhile.
  void consume(size_t n) {
    if (!block_) {
      kept_.consume(n);
      return;
    }
    start_ += n;
    if (splitFirstFrame(held()).status == FrameSplit::kNeedMore) settle();
  }
  boost::asio::mutable_buffer room(size_t) {
    if (!block_) {
      // kept holds less than one frame here, which always fits a block.
      auto bytes = held();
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
    return boost::asio::buffer(block_->bytes + end_, kMaxFrame - end_);
  }
  void commit(size_t n) { end_ += n; }
  // Gives the block back, moving what it still holds into kept, unless that is too much.
  void settle() {
    if (!block_) return;
    size_t rest = end_ - start_;
    if (rest > kKeptTail) return;
    if (rest > 0)
      kept_.commit(boost::asio::buffer_copy(kept_.prepare(rest),
                                            boost::asio::buffer(block_->bytes + start_, rest)));
    block_.giveBack();
    start_ = end_ = 0;
  }

 private:
  boost::beast::flat_buffer& kept_;
  Borrowed<Block> block_;
  size_t start_ = 0, end_ = 0;  // the held bytes in block_
};

// The reader of a stream that keeps its own buffer (see OwnedBytes).
template <class Stream>
FrameReader<Stream, OwnedBytes> ownedReader(Stream& stream, boost::beast::flat_buffer& buffer) {
  return {stream, OwnedBytes(buffer)};
}

// Reads one frame into buf through reader. A keepalive frame returns at once with length 0. A
// length over buf.size() gives errTooBig with the payload left unread (the stream is then out of
// step and must be ended). The read deadline is the caller's.
template <class Reader>
boost::asio::awaitable<FrameResult> readFrame(Reader& reader, std::span<uint8_t> buf) {
  for (;;) {
    auto bytes = reader.held();
    auto split = splitFirstFrame(bytes, buf.size());
    if (split.status == FrameSplit::kTooBig) {
      reader.consume(kHeaderSize);
      co_return FrameResult{errTooBig, 0};
    }
    if (split.status == FrameSplit::kFrame) {
      if (!split.payload.empty())
        std::memcpy(buf.data(), split.payload.data(), split.payload.size());
      reader.consume(bytes.size() - split.rest.size());
      co_return FrameResult{{}, split.payload.size()};
    }
    if (auto ec = co_await reader.readWholeFrame({}, buf.size())) co_return FrameResult{ec, 0};
  }
}

// Writes all of b onto a watched stream (below, after the writer that calls it).
template <class Stream, class Buffers>
boost::asio::awaitable<error_code> writeAll(Stream& stream, const Buffers& b);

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
  boost::asio::awaitable<error_code> write(std::span<const uint8_t> datagram) {
    if (auto ec = co_await lock()) co_return ec;
    Unlock unlock{*this};
    if (datagram.size() > kMaxDatagram) co_return errTooBig;
    uint8_t header[kHeaderSize];
    encodeHeader(datagram.size(), header);
    renew();
    // A lone header goes out as the one buffer it is (a TLS stream would copy a sequence).
    if (datagram.empty()) co_return co_await writeAll(stream_, boost::asio::buffer(header));
    co_return co_await writeAll(
        stream_,
        std::array<boost::asio::const_buffer, 2>{
            boost::asio::buffer(header), boost::asio::buffer(datagram.data(), datagram.size())});
  }
  // Writes whole frames that the caller laid out back to back, headers included, as one write
  // under the lock with one fresh deadline. The stream carries exactly the bytes that writing
  // them one by one would; only the number of system calls differs.
  boost::asio::awaitable<error_code> writeFrames(std::span<const uint8_t> frames) {
    return writeFrames(boost::asio::const_buffer(frames.data(), frames.size()));
  }

  // The same for whole frames given as a sequence of buffers (a frame may span several). Taken
  // by value: the sequence lives in the coroutine for as long as the write runs.
  template <class ConstBufferSequence>
  boost::asio::awaitable<error_code> writeFrames(ConstBufferSequence frames) {
    if constexpr (Stream::kTriesNow) {
      // Most writes find the lock free and room in the socket: one try in place spares them the
      // lock's wait and the write's own steps, and the frames leave sooner.
      if (mu_.try_send()) {
        Unlock unlock{*this};
        renew();
        const size_t size = boost::asio::buffer_size(frames);
        if (size == 0) co_return error_code{};
        auto write = [&frames](auto& next, error_code& e) { return next.write_some(frames, e); };
        error_code ec;
        size_t n = 0;
        std::tie(ec, n) = stream_.tryNow(StreamWatch::kWrite, write);
        // A full socket is waited on before the frames are tried again.
        if (!ec && n == 0)
          std::tie(ec, n) = co_await stream_.untilMoved(StreamWatch::kWrite, write);
        if (ec || n == size) co_return ec;
        boost::beast::buffers_suffix<ConstBufferSequence> rest(frames);
        rest.consume(n);
        co_return co_await writeAll(stream_, rest);
      }
    }
    if (auto ec = co_await lock()) co_return ec;
    Unlock unlock{*this};
    renew();
    co_return co_await writeAll(stream_, frames);
  }

  StreamWatch& watch() { return stream_.watch(); }

 private:
  // A channel of plain signals counts what it holds; one of values would keep a queue for them.
  using Lock = boost::asio::experimental::channel<void()>;
  void renew() {
    if (timeout_.count() > 0) stream_.watch().setWriteDeadline(stream_.watch().now() + timeout_);
  }
  boost::asio::awaitable<error_code> lock() {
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

// Writes all of b onto a watched stream. Each step is given all that is left: Asio's composed
// write would hand the stream at most 16 buffers at a time, and a TLS stream, which flattens
// what one write_some gets into one record, would then make a record per 16 frames.
template <class Stream, class Buffers>
boost::asio::awaitable<error_code> writeAll(Stream& stream, const Buffers& b) {
  boost::beast::buffers_suffix<Buffers> rest(b);
  for (size_t left = boost::asio::buffer_size(b); left > 0;) {
    auto [ec, n] = co_await stream.writeSome(rest);
    if (ec) co_return ec;
    rest.consume(n);
    left -= n;
  }
  co_return error_code{};
}

}  // namespace vell
