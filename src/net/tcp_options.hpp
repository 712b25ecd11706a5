#pragma once
// The socket options of a tunnel's TCP connection.
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace vell {

// The options of every TCP connection that carries a tunnel: keep-alive probes every 15 s, so a
// dead path is noticed by the kernel too, no Nagle delay, since each frame is one datagram that
// WireGuard is waiting for, and the unsent limit below.
void setTunnelSocketOptions(boost::asio::ip::tcp::socket& s);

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
