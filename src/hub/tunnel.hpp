#pragma once
// A hub tunnel: the taken-over connection to the front with its watch, read buffer and counts.
#include "base/error.hpp"
#include "hub/metrics.hpp"
#include "hub/server.hpp"
#include "tunnel/frame.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace vell {

// One tunnel's counts, which Metrics (hub/metrics.hpp) serves. Written on the tunnel's strand
// only, read by a scrape from any thread: a relaxed load and store, never a read-modify-write,
// so a bump costs what a plain add does.
class TunnelCounts {
 public:
  void add(Count c, uint64_t n) {
    auto& v = counts_[size_t(c)];
    v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  uint64_t get(Count c) const { return counts_[size_t(c)].load(std::memory_order_relaxed); }

  // A write to the client failed: the first failure is the one that ended the writes.
  void writeFailed(const error_code& ec) {
    if (!writeEnd) writeEnd = ec;
  }

  // How the tunnel's loops ended (on the strand): set by the frame loop, the writers and the
  // datagram loop; read when the tunnel ends.
  error_code readEnd, writeEnd, udpEnd;

 private:
  std::array<std::atomic<uint64_t>, kCounts> counts_{};
};

struct Server::Link : TunnelLink<boost::asio::ip::tcp::socket> {
  using TunnelLink::TunnelLink;
  TunnelCounts counts;
  // The client's end of the front's connection, when the front names it (frontPeer).
  std::optional<boost::asio::ip::tcp::endpoint> client;
};

}  // namespace vell
