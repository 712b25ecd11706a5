#pragma once
// The protocol's words that both modes speak: the path the hub serves tunnels on, the upgrade
// token, the hub's fixed answers (written raw on a taken-over connection, byte for byte) and
// the client's upgrade request.
#include <string>
#include <string_view>

namespace vell {

inline constexpr std::string_view kTunnelPath = "/vell-tunnel";
inline constexpr std::string_view kTunnelProtocol = "vell-wg/1";

inline constexpr std::string_view kSwitchAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: vell-wg/1\r\n\r\n";
inline constexpr std::string_view kFullAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// The whole upgrade request for a Host value, with the given version in the user agent.
inline std::string upgradeRequest(std::string_view host, std::string_view version) {
  std::string r = "GET ";
  r += kTunnelPath;
  r += " HTTP/1.1\r\nHost: ";
  r += host;
  r += "\r\nConnection: Upgrade\r\nUpgrade: ";
  r += kTunnelProtocol;
  r += "\r\nUser-Agent: vell-ducto/";
  r += version;
  r += "\r\n\r\n";
  return r;
}

}  // namespace vell
