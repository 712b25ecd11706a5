/*
 * Keeps the hub's tunnel and refusal totals and renders them as one page of text. Opening a tunnel
 * registers its counts by pointer, and the guard's end folds them into the totals and sorts the
 * cause of the end. A scrape sums totals and open tunnels under the same mutex, then formats its
 * copies with the lock released. Refusals and front-named tunnels are atomics outside that mutex.
 */
#include "hub/metrics.hpp"

#include "hub/tunnel.hpp"
#include "tunnel/codec.hpp"

#include <algorithm>

namespace vell {

namespace {

// The statuses the hub and its HTTP service give as refusals, shown even while they are 0 so
// that a rate over them needs no series to appear first.
constexpr unsigned kKnownRefusals[] = {400, 404, 405, 426, 431, 500, 502, 503, 505};

// Indexed by the number of a TunnelEnd, so the names must stand in the enum's order; a missing one
// would be a null pointer when text() builds its label.
constexpr const char* kEndNames[kTunnelEnds] = {"idle_limit", "write_deadline", "peer_closed",
                                                "stop", "other"};

// The exposition's lines: each metric's HELP and TYPE once, then its samples.
class Exposition {
 public:
  // Sets the name that the following samples carry, so it must come before them.
  void metric(const char* name, const char* type, const char* help) {
    name_ = name;
    out_ += std::string("# HELP ") + name + " " + help + "\n";
    out_ += std::string("# TYPE ") + name + " " + type + "\n";
  }
  void sample(uint64_t value) { out_ += name_ + " " + std::to_string(value) + "\n"; }
  // The label value goes out unescaped, so it must hold no quote, backslash or line feed.
  void sample(const char* label, const std::string& labelValue, uint64_t value) {
    out_ += name_ + "{" + label + "=\"" + labelValue + "\"} " + std::to_string(value) + "\n";
  }
  std::string take() { return std::move(out_); }

 private:
  std::string name_;
  std::string out_;
};

}  // namespace

TunnelEnd tunnelEnd(const error_code& readEnd, const error_code& writeEnd,
                    const error_code& udpEnd) {
  if (writeEnd == errc::timeout) return TunnelEnd::kWriteDeadline;
  if (readEnd == errc::timeout) return TunnelEnd::kIdleLimit;
  if (udpEnd) return TunnelEnd::kOther;
  // A plain close is skipped on either side: a read that ended closed with a write that ended in a
  // reset gives kPeerClosed, while two closed ends, or no error at all, fall through to kStop.
  for (const error_code* ec : {&readEnd, &writeEnd})
    if (*ec && *ec != errc::closed) return TunnelEnd::kPeerClosed;
  return TunnelEnd::kStop;
}

// The set keeps t's address, so t must outlive the returned guard. The guard can't be copied and
// is built directly in the caller's place, so close() runs once per open().
Metrics::Open Metrics::open(TunnelCounts& t) {
  std::lock_guard lock(mu_);
  open_.insert(&t);
  ++opened_;
  return Open(*this, t);
}

void Metrics::close(TunnelCounts& t) {
  std::lock_guard lock(mu_);
  // Under the lock, so that a scrape sees the counts either in the tunnel or in the totals.
  for (size_t c = 0; c < kCounts; ++c) folded_[c] += t.get(Count(c));
  // Reads the tunnel's end codes, which must be final before the guard goes.
  ++ends_[size_t(tunnelEnd(t.readEnd, t.writeEnd, t.udpEnd))];
  open_.erase(&t);
}

// Status 404 adds to slot 4; 200 or 600 is ignored. Relaxed order is enough because no other data
// depends on these counts.
void Metrics::answered(unsigned status) {
  if (status >= kFirstRefusal && status <= kLastRefusal)
    refusals_[status - kFirstRefusal].fetch_add(1, std::memory_order_relaxed);
}

std::string Metrics::text() const {
  std::array<uint64_t, kCounts> counts;
  uint64_t open, opened;
  std::array<uint64_t, kTunnelEnds> ends;
  {
    // Only copying and summing happen under the lock, so opening and closing tunnels don't wait
    // for the formatting.
    std::lock_guard lock(mu_);
    counts = folded_;
    for (const TunnelCounts* t : open_)
      for (size_t c = 0; c < kCounts; ++c) counts[c] += t->get(Count(c));
    open = open_.size();
    opened = opened_;
    ends = ends_;
  }
  auto count = [&](Count c) { return counts[size_t(c)]; };

  Exposition x;
  x.metric("vell_ducto_tunnels_open", "gauge", "Tunnels open now.");
  x.sample(open);
  x.metric("vell_ducto_tunnels_opened_total", "counter", "Tunnels opened since the hub started.");
  x.sample(opened);
  x.metric("vell_ducto_tunnels_front_named_total", "counter",
           "Tunnels opened whose front named the client's address and port (X-Forwarded-For and "
           "X-Client-Port), by which the hub finds the front's connection to the client.");
  // Loaded after the locked copy, so it can run slightly ahead of the opened total in the same
  // scrape.
  x.sample(namedByFront_.load(std::memory_order_relaxed));
  x.metric("vell_ducto_tunnel_ends_total", "counter",
           "Tunnels ended, by cause: no frame within the idle limit, a frame write past its "
           "deadline, the client's side closed or reset, the hub's stop, or a failure of the "
           "tunnel's UDP socket.");
  for (size_t e = 0; e < kTunnelEnds; ++e) x.sample("cause", kEndNames[e], ends[e]);
  x.metric("vell_ducto_refusals_total", "counter",
           "Requests refused, by the answer's status (503: the hub was full or stopping).");
  for (unsigned s = kFirstRefusal; s <= kLastRefusal; ++s) {
    uint64_t n = refusals_[s - kFirstRefusal].load(std::memory_order_relaxed);
    // With no refusals yet, 404 is still written as 0, while 418 appears only after its first one.
    if (n > 0 || std::find(std::begin(kKnownRefusals), std::end(kKnownRefusals), s) !=
                     std::end(kKnownRefusals))
      x.sample("status", std::to_string(s), n);
  }
  x.metric("vell_ducto_frames_total", "counter",
           "Data frames relayed, by direction (keepalive frames not counted).");
  x.sample("direction", "to_wireguard", count(Count::kFramesToWireGuard));
  x.sample("direction", "to_client", count(Count::kFramesToClient));
  x.metric("vell_ducto_frame_bytes_total", "counter",
           "Datagram bytes carried in data frames, by direction (frame headers not counted).");
  x.sample("direction", "to_wireguard", count(Count::kBytesToWireGuard));
  x.sample("direction", "to_client", count(Count::kBytesToClient));
  x.metric("vell_ducto_keepalives_answered_total", "counter", "Keepalive frames answered.");
  x.sample(count(Count::kKeepalives));
  x.metric("vell_ducto_wireguard_refused_total", "counter",
           "Refusals from WireGuard's UDP port (port unreachable: nothing listening there).");
  x.sample(count(Count::kRefused));
  x.metric("vell_ducto_udp_send_failures_total", "counter",
           "Datagrams for WireGuard that the UDP socket did not take.");
  x.sample(count(Count::kSendFailures));
  x.metric("vell_ducto_entrance_drops_total", "counter",
           "Datagrams from WireGuard dropped at the tunnel's entrance by its queue rule, while the "
           "path to the client stayed full.");
  x.sample(count(Count::kEntranceDrops));
  return x.take();
}

}  // namespace vell
