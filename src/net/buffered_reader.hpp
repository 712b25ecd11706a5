#pragma once
// A buffered reader over a tunnel stream. It may start with bytes that were read before the
// stream became a tunnel (what followed the upgrade head), which are the first bytes it gives.
#include "net/stream.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vell {

class BufferedReader {
 public:
  using Result = TunnelStream::Result;

  // capacity is the refill size; initial bytes are kept even when they exceed it.
  BufferedReader(TunnelStream& stream, size_t capacity, std::string_view initial = {});

  // Reads exactly dst.size() bytes; gives how many arrived before a failure. Large reads with
  // an empty buffer go straight into dst. Runs on the stream's strand.
  net::awaitable<Result> readFull(std::span<uint8_t> dst);

  // Bytes held and not yet read.
  size_t buffered() const { return end_ - start_; }
  std::span<const uint8_t> peek() const { return {buf_.data() + start_, end_ - start_}; }
  void consume(size_t n) { start_ += n; }

  TunnelStream& stream() { return stream_; }

 private:
  TunnelStream& stream_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace vell
