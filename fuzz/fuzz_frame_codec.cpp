// The frame codec, the reader and the writer that production runs, against a plain reading of
// the frame format. Bytes arrive in pieces of sizes the input chooses, some already held by the
// reader before the first read, through either storage of the reader and either kind of stream.
// With the largest limit the frames go through the relay's own loop (framesToDatagrams) to a
// recording sink; with a smaller one through readFrame, which may meet a frame too big for the
// caller's buffer. The frames must be exactly those a plain reading gives, with the same end
// (clean end, end inside a frame, or a frame too big), and writing the frames read one by one
// must give back exactly the bytes they came from.
//
// Everything that ties this target to the frame reader's interface is in this one file.
#include "support/memory_stream.hpp"
#include "tunnel/codec.hpp"
#include "tunnel/frame.hpp"
#include "tunnel/relay.hpp"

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

  // One context for every input: making one costs more system calls than a whole input.
  static net::io_context ioc;
  ioc.restart();
  auto strand = net::make_strand(ioc);
  net::any_io_executor ex = strand;
  const bool socketLike = data[0] & 4, borrowed = data[0] & 8;
  std::string_view held = bytes.substr(0, initial), rest = bytes.substr(initial);

  End gotEnd = End::Clean;
  size_t gotFrames = 0, keepalives = 0;
  using Out = vell::TunnelLink<vell::test::MemoryStream<false>>;
  Out out(vell::test::MemoryStream<false>(ex, std::string_view()));
  // The reader over one kind of stream and one storage, and what drives it.
  auto drive = [&]<bool SocketLike, class Storage>() -> net::awaitable<void> {
    using In = vell::TunnelLink<vell::test::MemoryStream<SocketLike>>;
    In in(vell::test::MemoryStream<SocketLike>(ex, rest, pieces), capacity, held);
    vell::FrameReader reader(in.io, Storage(in.buffer));
    vell::error_code ec;
    if (limit == vell::kMaxDatagram) {
      // Keepalive frames are counted apart: the datagrams must come in the frames' order.
      size_t next = 0;
      vell::test::RecordingSink sink{[&](std::string_view d) {
        while (next < want.frames.size() && want.frames[next].empty()) ++next;
        check(next < want.frames.size() && d == want.frames[next]);
        ++next;
        ++gotFrames;
      }};
      ec = co_await vell::framesToDatagrams(reader, sink, vell::Duration(0));
      gotFrames += sink.keepalivesRead;
      keepalives = sink.keepalivesRead;
    } else {
      vell::frameWriter writer(out.io, vell::Duration(0));
      std::span<uint8_t> buf = callerBuffer(limit);
      for (;;) {
        auto r = co_await vell::readFrame(reader, buf);
        if ((ec = r.ec)) break;
        check(gotFrames < want.frames.size() &&
              std::string_view(reinterpret_cast<const char*>(buf.data()), r.length) ==
                  want.frames[gotFrames]);
        ++gotFrames;
        check(!co_await writer.write(std::span<const uint8_t>(buf.data(), r.length)));
      }
      check(out.next.written == bytes.substr(0, want.used));
    }
    if (ec == vell::errc::unexpected_eof)
      gotEnd = End::Inside;
    else if (ec == vell::errTooBig)
      gotEnd = End::TooBig;
    else
      check(ec == vell::errc::eof);
  };
  auto run = [&]() -> net::awaitable<void> {
    if (socketLike && borrowed)
      co_await drive.template operator()<true, vell::BorrowedBytes>();
    else if (socketLike)
      co_await drive.template operator()<true, vell::OwnedBytes>();
    else
      co_await drive.template operator()<false, vell::OwnedBytes>();
  };
  net::co_spawn(strand, run(), net::detached);
  ioc.run();

  check(gotEnd == want.end);
  check(gotFrames == want.frames.size());
  if (limit == vell::kMaxDatagram)
    check(keepalives == size_t(std::count_if(want.frames.begin(), want.frames.end(),
                                             [](std::string_view f) { return f.empty(); })));
  return 0;
}
