#pragma once
// Another process's TCP connection on this host, read through the kernel's socket diagnostics
// (what ss reads): the web server's connection to a client, whose queue the hub cannot see from
// its own socket.
#include <boost/asio/ip/tcp.hpp>

#include <linux/inet_diag.h>

#include <cstddef>
#include <optional>

namespace vell {

// A connection as the kernel names it: its family, both ends and its cookie, which tells it
// from a later connection on the same ends.
struct TcpSocketId {
  uint8_t family = 0;
  inet_diag_sockid id{};
};

// The established connection of this host (of this network namespace) whose far end is peer.
// It is first asked for by name with each near end that this thread has found before (a web
// server's few addresses and ports); only when none has it does the kernel walk all of the
// host's connections, and the near end found is kept for the next time. Look once per
// connection, not per reading. Nothing when there is none or the kernel does not answer.
std::optional<TcpSocketId> findTcpSocketTo(const boost::asio::ip::tcp::endpoint& peer);

// The connection's TCP_INFO, as much as the kernel gives up to size bytes, into info; the
// bytes given, or 0 once the connection is gone or closing (or never was).
size_t tcpInfoOf(const TcpSocketId& socket, void* info, size_t size);

}  // namespace vell
