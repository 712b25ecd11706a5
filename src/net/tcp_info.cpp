/*
 * Turns the kernel's raw TCP_INFO bytes into TcpFigures, with the byte count deciding which fields
 * count as known. The socket overload fetches the bytes through getsockopt and leaves the decoding
 * to tcpFiguresFrom. Neither keeps state between calls, and both report failure as an empty
 * result.
 */
#include "net/tcp_info.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace vell {

namespace {

// The kernel's TCP_INFO as far as the peer's window; glibc's copy of the structure ends before
// the least round trip. The kernel only ever appends to it: an older one gives less.
struct TcpInfo {
  tcp_info known;
  uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
  uint32_t segsOut, segsIn, notsentBytes, minRttUs;
  uint32_t dataSegsIn, dataSegsOut;
  uint64_t deliveryRate, busyTime, rwndLimited, sndbufLimited;
  uint32_t delivered, deliveredCe;
  uint64_t bytesSent, bytesRetrans;
  uint32_t dsackDups, reordSeen, rcvOooPack, sndWnd;
};
static_assert(sizeof(tcp_info) == 104, "the kernel's layout, as far as glibc knows it");
static_assert(offsetof(TcpInfo, minRttUs) == 148 && offsetof(TcpInfo, sndWnd) == 228,
              "the kernel's layout");
static_assert(sizeof(TcpInfo) == kTcpInfoBytes);

constexpr size_t kThrough(size_t offset, size_t size) {
  return offset + size;
}

}  // namespace

std::optional<TcpFigures> tcpFiguresFrom(const void* raw, size_t len) {
  // At least 148 + 4 = 152 bytes; the fields read below without a length check all end by there.
  if (len < kThrough(offsetof(TcpInfo, minRttUs), sizeof(uint32_t))) return std::nullopt;
  TcpInfo info{};
  // Bytes past the 232 known here are dropped, and raw needs no particular alignment.
  std::memcpy(&info, raw, std::min(len, sizeof info));
  TcpFigures f;
  f.srttUs = info.known.tcpi_rtt;
  f.leastRttUs = info.minRttUs;
  f.rttVarUs = info.known.tcpi_rttvar;
  f.lastAckInMs = info.known.tcpi_last_ack_recv;
  f.lastDataInMs = info.known.tcpi_last_data_recv;
  f.unackedSegments = info.known.tcpi_unacked;
  f.mss = info.known.tcpi_snd_mss;
  f.notsentBytes = info.notsentBytes;
  f.bytesAcked = info.bytesAcked;
  if (len >= kThrough(offsetof(TcpInfo, deliveryRate), sizeof(uint64_t)))
    f.deliveryRate = info.deliveryRate;
  // bytesRetrans directly follows bytesSent and ends at 216, so one check covers both.
  if (len >= kThrough(offsetof(TcpInfo, bytesRetrans), sizeof(uint64_t))) {
    f.bytesSent = info.bytesSent;
    f.bytesRetrans = info.bytesRetrans;
  }
  // Zero is a real window (a peer with no room), so an unknown one stays nullopt.
  if (len >= kThrough(offsetof(TcpInfo, sndWnd), sizeof(uint32_t))) f.peerWindow = info.sndWnd;
  return f;
}

std::optional<TcpFigures> tcpFiguresOf(int socket) {
  TcpInfo info{};
  socklen_t len = sizeof info;
  // The call overwrites len with the count actually filled in.
  if (socket < 0 || ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
    return std::nullopt;
  return tcpFiguresFrom(&info, len);
}

}  // namespace vell
