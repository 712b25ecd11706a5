#pragma once
// Frames on a tunnel stream: the reader and the writer over the codec.
#include "net/buffered_reader.hpp"
#include "net/stream.hpp"
#include "text/duration.hpp"
#include "tunnel/codec.hpp"

#include <boost/asio/experimental/channel.hpp>

#include <cstdint>
#include <memory>
#include <span>

namespace vell {

// The one error for a datagram that does not fit a frame.
inline const error_code errTooBig = errc::too_big;

struct FrameResult {
  size_t length = 0;  // payload bytes, at the start of the caller's buffer; 0 for a keepalive
  error_code ec;      // errc::eof between frames, errc::unexpected_eof inside one, or the read's
};

// Reads one frame into buf. A keepalive frame returns at once with length 0, reading nothing
// more. A length over buf.size() gives errTooBig with the payload left unread (the stream is
// then out of step and must be ended). Runs on the reader's strand; one reader per stream.
net::awaitable<FrameResult> readFrame(BufferedReader& reader, std::span<uint8_t> buf);

// Writes whole frames onto a stream it does not own. Callers on the stream's strand may write
// concurrently: an async lock is held for one frame, so frames never mix, and each frame leaves
// in one write with a fresh write deadline when the timeout is positive. No allocation per frame
// and no copy buffer: a header goes out in front of its payload as a gather write.
class frameWriter {
 public:
  frameWriter(TunnelStream& conn, Duration timeout);

  // Writes one datagram (an empty one is a keepalive frame). Over 65535 bytes: errTooBig,
  // nothing written and no deadline touched.
  net::awaitable<error_code> write(std::span<const uint8_t> datagram);
  // Writes whole frames that the caller laid out back to back, headers included, as one write
  // under the lock with one fresh deadline. The stream carries exactly the bytes that writing
  // them one by one would; only the number of system calls differs.
  net::awaitable<error_code> writeFrames(std::span<const uint8_t> frames);

  TunnelStream& conn() { return conn_; }

 private:
  using Lock = net::experimental::channel<void(error_code)>;
  net::awaitable<error_code> lock();
  void unlock();
  // Gives the lock back on every way out of a write.
  struct Unlock {
    frameWriter& w;
    ~Unlock() { w.unlock(); }
  };
  Lock mu_;
  TunnelStream& conn_;
  Duration timeout_;
};

}  // namespace vell
