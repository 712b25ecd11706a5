#pragma once
#include <boost/asio/ip/tcp.hpp>

namespace vell {

// The options of every TCP connection that carries a tunnel: keep-alive probes every 15 s, so a
// dead path is noticed by the kernel too, and no Nagle delay, since each frame is one datagram
// that WireGuard is waiting for.
void setTunnelSocketOptions(boost::asio::ip::tcp::socket& s);

}  // namespace vell
