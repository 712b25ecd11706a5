#pragma once
// The socket options of a tunnel's TCP connection.
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace vell {

// The options of every TCP connection that carries a tunnel: keep-alive probes every 15 s, so a
// dead path is noticed by the kernel too, no Nagle delay, since each frame is one datagram that
// WireGuard is waiting for, the unsent limit below and the congestion control below.
void setTunnelSocketOptions(boost::asio::ip::tcp::socket& s);

// The congestion control of a tunnel's connection, where the host allows it (its
// net.ipv4.tcp_allowed_congestion_control, or CAP_NET_ADMIN). The flows inside the tunnel run
// their own; under BBR the connection's window, sized for the acknowledgements it sees bunched,
// fills, and the tunnel's datagrams then leave in bunches that the flows inside answer with
// larger windows of their own: with BBR on both hosts, 2-4 ms more ping under load at 20 Mbit/s
// than under cubic, whose window is not what holds the datagrams back.
inline constexpr char kTunnelCongestionControl[] = "cubic";

// Bytes a tunnel's socket may hold unsent before a write waits. Past it, datagrams wait at the
// tunnel's entrance, where their wait is seen and the queue rule drops from a standing queue;
// the kernel's send buffer would otherwise grow to hundreds of milliseconds of a slow link. The
// rule's other figures are in tunnel/queue_rule.hpp.
inline constexpr int kUnsentLimit = 16 * 1024;
void limitUnsent(boost::asio::ip::tcp::socket& s);

// How long the kernel lets data it sent stay unacknowledged before it ends the connection with
// "connection timed out" (TCP_USER_TIMEOUT, whole milliseconds). False when the kernel refused.
bool limitUnacknowledged(int socket, std::chrono::milliseconds limit);

}  // namespace vell
