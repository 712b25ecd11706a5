#pragma once
// Other processes' TCP connections on this host, read through the kernel's socket diagnostics
// (what ss reads): the web server's connections, to the hub and to a client, whose queues the hub
// cannot see from its own socket. Each thread asks through a diagnostics socket of its own, kept
// for the thread's life: a question then costs two system calls and no descriptor made and
// closed.
#include "net/tcp_info.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <linux/inet_diag.h>

#include <cstddef>
#include <optional>

namespace vell {

// A connection as the kernel names it: its family, both ends and its cookie, which tells it
// from a later connection on the same ends (unknown when named by its ends alone).
struct TcpSocketId {
  uint8_t family = 0;
  inet_diag_sockid id{};
};

// The connection of this host whose near end is `near` and far end is `far`, named by both ends
// without asking the kernel; both must be of one family.
TcpSocketId tcpSocketBetween(const boost::asio::ip::tcp::endpoint& near,
                             const boost::asio::ip::tcp::endpoint& far);

// The established connection of this host (of this network namespace) whose far end is peer.
// It is first asked for by both ends, with each near end that this thread has found before (a
// web server's few addresses and ports); only when none has it does the kernel walk all of the
// host's connections. Linux lets one port of a client reach several destinations, so the far end
// alone may name more than one connection: the walk then names none, and only a walk that finds
// exactly one teaches its near end for the next time. Look once per connection, not per reading.
// Nothing when there is none or the kernel does not answer.
std::optional<TcpSocketId> findTcpSocketTo(const boost::asio::ip::tcp::endpoint& peer);

// The connection's TCP_INFO figures; nothing once it is gone or closing (or never was).
std::optional<TcpFigures> tcpFiguresOf(const TcpSocketId& socket);

// The bytes the connection has received that its process has not read yet; nothing once it is
// gone or closing (or never was).
std::optional<uint32_t> unreadBytesOf(const TcpSocketId& socket);

}  // namespace vell
