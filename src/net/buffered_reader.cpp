/*
 * Fills exact-size reads from held bytes first, then from the stream. The unread bytes lie between
 * start_ and end_ in buf_.
 */
#include "net/buffered_reader.hpp"

#include <algorithm>
#include <cstring>

namespace vell {

// Sized for the larger of the two, so the copy below cannot overrun.
BufferedReader::BufferedReader(TunnelStream& stream, size_t capacity, std::string_view initial)
    : stream_(stream), buf_(std::max(capacity, initial.size())) {
  std::copy(initial.begin(), initial.end(), reinterpret_cast<char*>(buf_.data()));
  end_ = initial.size();
}

net::awaitable<BufferedReader::Result> BufferedReader::readFull(std::span<uint8_t> dst) {
  size_t got = std::min(dst.size(), buffered());
  std::copy_n(buf_.data() + start_, got, dst.data());
  start_ += got;
  while (got < dst.size()) {
    size_t need = dst.size() - got;
    // The buffer is already drained here. With a 4096-byte buffer, a need of 5000 bypasses it,
    // while a need of 10 refills it and keeps the surplus.
    if (need >= buf_.size()) {
      auto [ec, n] = co_await stream_.readSome(net::buffer(dst.data() + got, need));
      got += n;
      if (ec) co_return Result{ec, got};
      continue;
    }
    start_ = end_ = 0;
    auto [ec, n] = co_await stream_.readSome(net::buffer(buf_));
    end_ = n;
    size_t take = std::min(need, n);
    std::copy_n(buf_.data(), take, dst.data() + got);
    start_ = take;
    got += take;
    // An error that arrives along with enough bytes to fill dst is not reported by this call.
    if (ec && got < dst.size()) co_return Result{ec, got};
  }
  co_return Result{error_code{}, got};
}

}  // namespace vell
