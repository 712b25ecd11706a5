// The frame codec, reader and writer against a plain reading of the frame format. Bytes arrive in
// pieces of sizes the input chooses, some already held by the reader before the first read;
// the frames read must be exactly those a plain reading gives, with the same end (clean end,
// end inside a frame, or a frame too big for the caller's buffer), and writing the frames read
// must give back exactly the bytes they came from.
//
// Everything that ties this target to the frame reader's interface is in this one file.
#include "tunnel/codec.hpp"
#include "tunnel/frame.hpp"

#include <sanitizer/asan_interface.h>
#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace net = boost::asio;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// How deep results given at once may nest before one is posted: the reader and the writer start
// their next operation from inside the last one's handler, so a long input would otherwise
// nest one level per piece.
constexpr int kMaxInlineDepth = 32;
int inlineDepth = 0;

// An Asio stream in memory: reads give the next piece of the input, writes collect what was
// written. A result is given at once, inside the call that started the operation, so an input
// costs no trip through the scheduler per piece; once kMaxInlineDepth of them are nested, one is
// posted as a socket's would be. The reader and the writer meet both.
class MemoryStream {
 public:
  using executor_type = net::any_io_executor;
  MemoryStream(executor_type ex, std::string_view in, std::vector<size_t> pieces)
      : ex_(std::move(ex)), in_(in), pieces_(std::move(pieces)) {}
  executor_type get_executor() { return ex_; }
  void close() {}
  std::string written;

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return net::async_initiate<ReadToken, void(vell::error_code, size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          vell::error_code ec;
          size_t n = 0;
          if (in_.empty()) {
            ec = net::error::eof;
          } else {
            size_t want = pieces_.empty() ? in_.size() : pieces_[next_++ % pieces_.size()];
            n = net::buffer_copy(
                b, net::buffer(in_.data(), std::min(std::max<size_t>(want, 1), in_.size())));
            in_.remove_prefix(n);
          }
          complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return net::async_initiate<WriteToken, void(vell::error_code, size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          size_t n = 0;
          for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b); ++it) {
            net::const_buffer part(*it);
            written.append(static_cast<const char*>(part.data()), part.size());
            n += part.size();
          }
          complete(std::move(handler), vell::error_code(), n);
        },
        token, buffers);
  }

 private:
  template <class Handler>
  void complete(Handler handler, vell::error_code ec, size_t n) {
    if (inlineDepth >= kMaxInlineDepth) {
      net::post(ex_, net::append(std::move(handler), ec, n));
      return;
    }
    // Called straight: the caller runs on the handler's own executor (the one strand), which is
    // all a dispatch there would check before making the same call.
    ++inlineDepth;
    std::move(handler)(ec, n);
    --inlineDepth;
  }

  executor_type ex_;
  std::string_view in_;
  std::vector<size_t> pieces_;
  size_t next_ = 0;
};

using Link = vell::TunnelLink<MemoryStream>;

// The caller's buffer for frames: the last size bytes of one block kept for every input (a
// fresh zeroed 64 KiB block was a large part of a short input's cost), with the bytes in front
// of it poisoned, so a write outside it still faults as it would on a block of its own.
std::span<uint8_t> callerBuffer(size_t size) {
  static std::vector<uint8_t> block(vell::kMaxDatagram);
  ASAN_UNPOISON_MEMORY_REGION(block.data(), block.size());
  size_t front = block.size() - size;
  ASAN_POISON_MEMORY_REGION(block.data(), front);
  return {block.data() + front, size};
}

enum class End { Clean, Inside, TooBig };

// Frames are views: of the input for the two plain readings, and compared one by one as they
// come for the reader (its buffer is reused), so no frame is copied.
struct Reading {
  std::vector<std::string_view> frames;
  End end = End::Clean;
  size_t used = 0;  // bytes of the whole frames
};

// The frame format read the plain way.
Reading plainReading(std::string_view s, size_t limit) {
  Reading r;
  size_t i = 0;
  for (;;) {
    if (i == s.size()) return r;
    if (s.size() - i < 2) break;
    size_t len = size_t(uint8_t(s[i])) << 8 | uint8_t(s[i + 1]);
    if (len > limit) {
      r.end = End::TooBig;
      return r;
    }
    if (s.size() - i - 2 < len) break;
    r.frames.emplace_back(s.substr(i + 2, len));
    i += 2 + len;
    r.used = i;
  }
  r.end = End::Inside;
  return r;
}

// The same bytes through the codec alone, split frame by frame off the front.
Reading codecReading(std::string_view s, size_t limit) {
  Reading r;
  std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  for (;;) {
    auto split = vell::splitFirstFrame(rest, limit);
    if (split.status == vell::FrameSplit::kTooBig) {
      r.end = End::TooBig;
      return r;
    }
    if (split.status == vell::FrameSplit::kNeedMore) {
      r.end = rest.empty() ? End::Clean : End::Inside;
      return r;
    }
    r.frames.emplace_back(reinterpret_cast<const char*>(split.payload.data()),
                          split.payload.size());
    rest = split.rest;
    r.used = s.size() - rest.size();
  }
}

}  // namespace

// A small quarantine: an input frees little, so 16 MiB still holds many inputs' freed memory
// for use-after-free checks, and memory recycled while it is still warm makes each execution
// about a quarter cheaper. ASAN_OPTIONS overrides it.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=16";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // The first four bytes choose the read buffer's first size, how many bytes it holds at the
  // start, the caller's buffer size and the pieces in which the stream delivers.
  static constexpr size_t kCapacities[] = {1, 3, 64, 4096};
  size_t capacity = kCapacities[data[0] % 4];
  size_t initial = std::min<size_t>(data[1] % 16, size - 4);
  size_t limit = data[2] & 1 ? vell::kMaxDatagram : size_t(data[2]) * 4;
  std::vector<size_t> pieces;
  for (int k = 0; k < 4; ++k) pieces.push_back(((data[3] >> (2 * k)) & 3) * 5 + 1);
  std::string_view bytes(reinterpret_cast<const char*>(data) + 4, size - 4);

  Reading want = plainReading(bytes, limit);
  Reading split = codecReading(bytes, limit);
  check(split.end == want.end && split.frames == want.frames && split.used == want.used);
  End gotEnd = End::Clean;
  size_t gotFrames = 0;

  // One context for every input: making one costs more system calls than a whole input.
  static net::io_context ioc;
  ioc.restart();
  auto strand = net::make_strand(ioc);
  net::any_io_executor ex = strand;
  auto stream = std::make_shared<Link>(MemoryStream(ex, bytes.substr(initial), pieces), capacity,
                                       bytes.substr(0, initial));
  auto sink = std::make_shared<Link>(MemoryStream(ex, std::string_view(), {}));
  net::co_spawn(
      strand,
      [&]() -> net::awaitable<void> {
        vell::frameWriter writer(sink->io, vell::Duration(0));
        std::span<uint8_t> buf = callerBuffer(limit);
        for (;;) {
          auto r = co_await vell::readFrame(stream->io, stream->buffer, buf);
          if (r.ec == vell::errc::eof) break;
          if (r.ec == vell::errc::unexpected_eof) {
            gotEnd = End::Inside;
            break;
          }
          if (r.ec == vell::errTooBig) {
            gotEnd = End::TooBig;
            break;
          }
          check(!r.ec);
          check(gotFrames < want.frames.size() &&
                std::string_view(reinterpret_cast<const char*>(buf.data()), r.length) ==
                    want.frames[gotFrames]);
          ++gotFrames;
          check(!co_await writer.write(std::span<const uint8_t>(buf.data(), r.length)));
        }
      },
      net::detached);
  ioc.run();

  check(gotEnd == want.end);
  check(gotFrames == want.frames.size());
  check(sink->next.written == bytes.substr(0, want.used));
  return 0;
}
