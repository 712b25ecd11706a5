// Server mode: options, checks, and the hub's lifecycle.
#include "cli/cli.hpp"
#include "cli/version.hpp"
#include "hub/server.hpp"
#include "text/flags.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace vell {

int runServer(const Context& stop, const std::vector<std::string>& args, Writer& err, Logger& log) {
  FlagSet flags("server", err);
  auto* port =
      flags.intFlag("port", 8086, "TCP port on 127.0.0.1 the web server passes /vell-tunnel to");
  auto* wgPort = flags.intFlag("wireguard-port", 51820, "WireGuard's UDP port on this machine");
  auto* maxConns = flags.intFlag("max-conns", 512, "tunnels served at once");
  auto* idle =
      flags.durationFlag("idle", std::chrono::seconds(180), "close a tunnel silent for this long");
  if (!flags.parse(args)) return 2;
  if (!flags.args().empty() || *port < 1 || *port > 65535 || *wgPort < 1 || *wgPort > 65535 ||
      *maxConns <= 0 || idle->count() <= 0) {
    err.write(kUsage);
    return 2;
  }

  Server hub;
  hub.WireGuardPort = *wgPort;
  hub.MaxConns = *maxConns;
  hub.Idle = *idle;
  hub.Logf = log.func();
  hub.ErrorLog = &err;
  log.logf(
      "version %s: listening on 127.0.0.1:%d, relaying to WireGuard on 127.0.0.1:%d (at most %d "
      "tunnels)",
      kVersion, *port, *wgPort, *maxConns);

  // The hub runs on the stop context's thread pool; this thread only waits for its end.
  auto done = net::co_spawn(stop.executor(), hub.ListenAndServe(stop, *port), net::use_future);
  Error e;
  try {
    e = done.get();
  } catch (const std::exception& ex) {
    e = Error(std::string(ex.what()));
  }
  if (!e || e.is(errServiceClosed)) {
    log.print("stopped");
    return 0;
  }
  log.logf("cannot serve: %v", e);
  return 1;
}

}  // namespace vell
