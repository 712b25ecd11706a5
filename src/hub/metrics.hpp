#pragma once
// The hub's counters, served at GET /metrics in the Prometheus text format. Counting stays off
// the shared path: each tunnel counts into fields of its own on its own strand; a scrape adds
// the open tunnels' fields to the totals, into which each tunnel's fields are folded when it ends.
#include "base/error.hpp"

#include <boost/asio/buffer.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>

namespace vell {

// What a tunnel counts.
enum class Count {
  kFramesToWireGuard,  // data frames from the client (each one datagram for WireGuard)
  kBytesToWireGuard,   // their payload bytes
  kFramesToClient,     // data frames written to the client
  kBytesToClient,      // their payload bytes
  kKeepalives,         // keepalive frames answered
  kRefused,            // refusals that WireGuard's port sent back (connection refused)
  kSendFailures,       // datagrams the UDP socket did not take
  kEntranceDrops,      // datagrams from WireGuard that the queue rule dropped (a full path)
};
inline constexpr size_t kCounts = 8;

// Why a tunnel ended.
enum class TunnelEnd { kIdleLimit, kWriteDeadline, kPeerClosed, kStop, kOther };
inline constexpr size_t kTunnelEnds = 5;

// Sorts a tunnel's end by how its frame reads ended, how its first failed write ended, and a
// failure of its UDP socket that came first: a passed write deadline, then the idle limit, then a
// UDP failure, then anything the peer did; a stream that was only ever closed by the hub ended by
// the stop.
TunnelEnd tunnelEnd(const error_code& readEnd, const error_code& writeEnd,
                    const error_code& udpEnd);

// One tunnel's counts: hub/tunnel.hpp, beside the tunnel that writes them.
class TunnelCounts;

// The hub's counters. Every operation is safe from any thread.
class Metrics {
 public:
  // Counts one tunnel as open until the guard goes, which folds its counts into the totals and
  // counts its end. The guard goes on the tunnel's strand, once both of its loops have ended.
  class Open {
   public:
    Open(Metrics& m, TunnelCounts& t) : m_(m), t_(t) {}
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;
    ~Open() { m_.close(t_); }

   private:
    Metrics& m_;
    TunnelCounts& t_;
  };
  [[nodiscard]] Open open(TunnelCounts& t);

  // An answer with this status went out; 400 and above count as refusals.
  void answered(unsigned status);
  // A tunnel opened whose front named the client's end of its connection (frontPeer).
  void namedByFront() { namedByFront_.fetch_add(1, std::memory_order_relaxed); }

  // Every counter in the Prometheus text exposition format, version 0.0.4.
  std::string text() const;
  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  void close(TunnelCounts& t);

  static constexpr unsigned kFirstRefusal = 400, kLastRefusal = 599;

  mutable std::mutex mu_;  // guards the four below; never held across a suspension
  std::unordered_set<const TunnelCounts*> open_;
  std::array<uint64_t, kCounts> folded_{};
  uint64_t opened_ = 0;
  std::array<uint64_t, kTunnelEnds> ends_{};
  std::array<std::atomic<uint64_t>, kLastRefusal - kFirstRefusal + 1> refusals_{};
  std::atomic<uint64_t> namedByFront_{0};
};

}  // namespace vell
