#pragma once
// Datagrams from the local WireGuard that arrive while no tunnel stands (or while the one that
// stands is in doubt, long silent), held for the next one or the probe's answer:
// WireGuard's handshake above all, whose loss would cost a 5 s retry exactly when the tunnel comes
// back. docs/client.md, "Between two connections", tells the design.
#include "text/duration.hpp"
#include "tunnel/codec.hpp"

#include <boost/asio/buffer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

namespace vell {

// A fixed ring of a few small frames (headers included), oldest first; nothing is allocated per
// datagram. Used on the client's strand only.
class HeldDatagrams {
 public:
  using Clock = std::chrono::steady_clock;
  // A few: a handshake and what WireGuard sends right after it. The oldest goes when a newer one
  // needs its place.
  static constexpr size_t kCount = 4;
  // Room for one frame of a datagram of a common MTU (WireGuard's handshake is 148 bytes); a
  // larger one is not held. With kCount, at most 8 KiB are held.
  static constexpr size_t kSlot = 2048;
  // Long enough for what comes right after a connection ended to reach the next one: the client
  // waits 1 s after a connection before it connects again, and a connect takes three round trips
  // or four (TCP, TLS, the upgrade, a proxy's CONNECT), up to a second on a slow mobile path.
  // WireGuard waits 5 s for the answer to its handshake, so a handshake held that long is still
  // answered in time; anything older would only delay the fresh datagrams behind it.
  static constexpr Duration kAge = std::chrono::seconds(2);

  // Holds the whole frames given, as one write would take them. Gives how many datagrams are
  // dropped instead: a frame too large for a slot, the oldest held when there is no room, and held
  // ones past kAge.
  unsigned hold(std::span<const boost::asio::const_buffer> frames, Clock::time_point now);
  // Takes every held frame still within kAge, oldest first, laid out for one write; the buffers
  // stay valid until the next hold. dropped counts those past kAge.
  std::span<const boost::asio::const_buffer> take(Clock::time_point now, unsigned& dropped);
  bool empty() const { return count_ == 0; }

 private:
  struct Slot {
    Clock::time_point at;
    size_t size = 0;
    uint8_t bytes[kSlot];
  };
  unsigned expire(Clock::time_point now);
  Slot& push(Clock::time_point now, unsigned& dropped);

  std::array<Slot, kCount> slots_;
  size_t first_ = 0, count_ = 0;
  std::array<boost::asio::const_buffer, kCount> taken_;
};

}  // namespace vell
