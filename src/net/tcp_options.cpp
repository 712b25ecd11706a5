#include "net/tcp_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>

namespace vell {

namespace {

// The kernel's TCP_INFO as far as its least round trip; glibc's copy of the structure ends
// before it. The kernel only ever appends to it.
struct TcpInfo {
  tcp_info known;
  uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
  uint32_t segsOut, segsIn, notsentBytes, minRttUs;
};
static_assert(sizeof(tcp_info) == 104, "the kernel's layout, as far as glibc knows it");

}  // namespace

void setTunnelSocketOptions(boost::asio::ip::tcp::socket& s) {
  using tcp = boost::asio::ip::tcp;
  boost::system::error_code ignored;
  s.set_option(tcp::socket::keep_alive(true), ignored);
  s.set_option(tcp::no_delay(true), ignored);
  int secs = 15;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  limitUnsent(s);
}

void limitUnsent(boost::asio::ip::tcp::socket& s) {
  int bytes = kUnsentLimit;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

std::chrono::nanoseconds pathQueueDelay(int socket) {
  TcpInfo info{};
  socklen_t len = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < sizeof info) return {};
  const uint32_t srtt = info.known.tcpi_rtt, least = info.minRttUs;
  if (least == 0 || srtt <= least) return {};
  return std::chrono::microseconds(srtt - least);
}

std::chrono::nanoseconds PathQueue::delay(int socket) {
  if (socket < 0) return {};
  const auto now = std::chrono::steady_clock::now();
  if (socket != socket_ || now >= next_) {
    last_ = pathQueueDelay(socket);
    socket_ = socket;
    next_ = now + std::chrono::milliseconds(1);
  }
  return last_;
}

}  // namespace vell
