#pragma once
// A hub tunnel: the taken-over connection to the front with its watch, read buffer and counts.
#include "hub/metrics.hpp"
#include "hub/server.hpp"
#include "tunnel/frame.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <optional>

namespace vell {

struct Server::Link : TunnelLink<boost::asio::ip::tcp::socket> {
  using TunnelLink::TunnelLink;
  TunnelCounts counts;
  // The client's end of the front's connection, when the front names it (frontPeer).
  std::optional<boost::asio::ip::tcp::endpoint> client;
};

}  // namespace vell
