#include "net/tcp_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace vell {

void setTunnelSocketOptions(boost::asio::ip::tcp::socket& s) {
  using tcp = boost::asio::ip::tcp;
  boost::system::error_code ignored;
  s.set_option(tcp::socket::keep_alive(true), ignored);
  s.set_option(tcp::no_delay(true), ignored);
  int secs = 15;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  limitUnsent(s);
  // Refused where the host does not allow it to this user: the host's own choice stays.
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_CONGESTION, kTunnelCongestionControl,
               sizeof kTunnelCongestionControl - 1);
}

void limitUnsent(boost::asio::ip::tcp::socket& s) {
  int bytes = kUnsentLimit;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

bool limitUnacknowledged(int socket, std::chrono::milliseconds limit) {
  unsigned ms = unsigned(limit.count());
  return ::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) == 0;
}

}  // namespace vell
