// Server mode: options, checks, and the hub's lifecycle.
#include "cli.hpp"
#include "flags.hpp"

namespace vell {

int runServer(const Context& stop, const std::vector<std::string>& args, Writer& err,
              Logger& log) {
  (void)stop;
  (void)log;
  FlagSet flags("server", err);
  auto* port = flags.intFlag("port", 8086, "TCP port on 127.0.0.1 the web server passes /vell-tunnel to");
  auto* wgPort = flags.intFlag("wireguard-port", 51820, "WireGuard's UDP port on this machine");
  auto* maxConns = flags.intFlag("max-conns", 512, "tunnels served at once");
  auto* idle = flags.durationFlag("idle", std::chrono::seconds(180), "close a tunnel silent for this long");
  if (!flags.parse(args)) return 2;
  // Both ports must lie in 1 to 65535, so 0 and 65536 are refused. A tunnel limit or idle time of
  // 0 is refused as well, not read as unlimited. The defaults, 8086, 51820, 512 and 180 seconds,
  // pass.
  if (!flags.args().empty() || *port < 1 || *port > 65535 || *wgPort < 1 || *wgPort > 65535 ||
      *maxConns <= 0 || idle->count() <= 0) {
    err.write(kUsage);
    return 2;
  }
  return 0;
}

}  // namespace vell
