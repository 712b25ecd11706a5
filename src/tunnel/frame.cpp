/*
 * Moves frames between a tunnel stream and the caller's memory. A frame already held whole is
 * copied out at once; otherwise header and payload are read in two steps. Writers take turns
 * through a channel with room for one signal, held until the write ends, so their bytes never
 * interleave.
 */
#include "tunnel/frame.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

namespace vell {

net::awaitable<FrameResult> readFrame(BufferedReader& reader, std::span<uint8_t> buf) {
  // The common case: the whole frame is already buffered, so no read is started at all.
  auto held = reader.peek();
  auto split = splitFirstFrame(held, buf.size());
  if (split.status == FrameSplit::kTooBig) {
    reader.consume(kHeaderSize);
    co_return FrameResult{0, errTooBig};
  }
  if (split.status == FrameSplit::kFrame) {
    if (!split.payload.empty()) std::memcpy(buf.data(), split.payload.data(), split.payload.size());
    // Held minus rest is header plus payload: with 10 bytes held and a length of 3, rest is 5 and
    // 5 are consumed.
    reader.consume(held.size() - split.rest.size());
    co_return FrameResult{split.payload.size(), {}};
  }
  uint8_t header[kHeaderSize];
  auto [hec, hn] = co_await reader.readFull(header);
  if (hec) {
    // One header byte before the end means a cut frame; with none read, eof stays, an end between
    // frames.
    if (hn == 1 && hec == errc::eof) hec = errc::unexpected_eof;
    co_return FrameResult{0, hec};
  }
  size_t len = decodeHeader(header);
  if (len > buf.size()) co_return FrameResult{0, errTooBig};
  if (len == 0) co_return FrameResult{0, {}};
  auto [pec, pn] = co_await reader.readFull(buf.first(len));
  if (pec) co_return FrameResult{0, pec == errc::eof ? make_error_code(errc::unexpected_eof) : pec};
  co_return FrameResult{len, {}};
}

frameWriter::frameWriter(TunnelStream& conn, Duration timeout)
    : mu_(conn.executor(), 1), conn_(conn), timeout_(timeout) {}

net::awaitable<error_code> frameWriter::lock() {
  // A signal in the channel means the lock is taken; async_send then waits until unlock takes it
  // out.
  if (mu_.try_send(error_code{})) co_return error_code{};
  auto [ec] = co_await mu_.async_send(error_code{}, net::as_tuple(net::use_awaitable));
  co_return ec;
}

void frameWriter::unlock() {
  mu_.try_receive([](error_code) {});
}

net::awaitable<error_code> frameWriter::write(std::span<const uint8_t> datagram) {
  if (auto ec = co_await lock()) co_return ec;
  Unlock unlock{*this};

  if (datagram.size() > kMaxDatagram) co_return errTooBig;
  // The header and the payload leave together as one gather write, the payload uncopied.
  uint8_t header[kHeaderSize];
  encodeHeader(datagram.size(), header);
  // Set only under the lock, so waiting for another writer does not use up this write's time.
  if (timeout_.count() > 0) conn_.setWriteDeadline(TunnelStream::Clock::now() + timeout_);
  co_return co_await conn_.writeAll(
      TunnelStream::Gather{net::buffer(header), net::buffer(datagram.data(), datagram.size())});
}

net::awaitable<error_code> frameWriter::writeFrames(std::span<const uint8_t> frames) {
  if (auto ec = co_await lock()) co_return ec;
  Unlock unlock{*this};
  if (timeout_.count() > 0) conn_.setWriteDeadline(TunnelStream::Clock::now() + timeout_);
  co_return co_await conn_.writeAll(net::buffer(frames.data(), frames.size()));
}

}  // namespace vell
