#include "client/held_datagrams.hpp"

#include <boost/beast/core/buffers_suffix.hpp>

namespace vell {

namespace net = boost::asio;

unsigned HeldDatagrams::expire(Clock::time_point now) {
  unsigned dropped = 0;
  for (; count_ > 0 && now - slots_[first_].at > kAge; --count_, ++dropped)
    first_ = (first_ + 1) % kCount;
  return dropped;
}

HeldDatagrams::Slot& HeldDatagrams::push(Clock::time_point now, unsigned& dropped) {
  if (count_ == kCount) {
    first_ = (first_ + 1) % kCount;
    --count_;
    ++dropped;
  }
  Slot& s = slots_[(first_ + count_++) % kCount];
  s.at = now;
  return s;
}

unsigned HeldDatagrams::hold(std::span<const net::const_buffer> frames, Clock::time_point now) {
  unsigned dropped = expire(now);
  boost::beast::buffers_suffix<std::span<const net::const_buffer>> rest(frames);
  for (size_t left = net::buffer_size(frames); left >= kHeaderSize;) {
    uint8_t header[kHeaderSize];
    net::buffer_copy(net::buffer(header), rest);
    const size_t whole = std::min(left, kHeaderSize + decodeHeader(header));
    if (whole <= kSlot) {
      Slot& s = push(now, dropped);
      s.size = net::buffer_copy(net::buffer(s.bytes, whole), rest);
    } else {
      ++dropped;
    }
    rest.consume(whole);
    left -= whole;
  }
  return dropped;
}

std::span<const net::const_buffer> HeldDatagrams::take(Clock::time_point now, unsigned& dropped) {
  dropped = expire(now);
  size_t n = 0;
  for (; count_ > 0; --count_, first_ = (first_ + 1) % kCount)
    taken_[n++] = net::buffer(slots_[first_].bytes, slots_[first_].size);
  return {taken_.data(), n};
}

}  // namespace vell
