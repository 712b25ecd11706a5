// Server mode: options, checks, and the hub's lifecycle.
#include "base/version.hpp"
#include "cli/cli.hpp"
#include "hub/server.hpp"
#include "net/await.hpp"
#include "net/cpu_count.hpp"
#include "net/descriptors.hpp"
#include "net/memory_reserve.hpp"
#include "net/notify.hpp"
#include "text/flags.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace vell {

namespace net = boost::asio;

namespace {

std::string tunnelStatus(int64_t port, int64_t open) {
  return sprintf("listening on 127.0.0.1:%d; tunnels open: %d", port, open);
}

// Keeps the service manager's status line current with the number of open tunnels. Polling
// once a second keeps the registry free of hooks; it ends when cancelled.
net::awaitable<void> reportTunnels(const Server& hub, int64_t port) {
  net::steady_timer tick(co_await net::this_coro::executor);
  int64_t shown = 0;
  for (;;) {
    tick.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await tick.async_wait(useTuple);
    if (ec) co_return;
    int64_t open = hub.ConnCount();
    if (open != shown) notifyStatus(tunnelStatus(port, shown = open));
  }
}

}  // namespace

int runServer(IoPool& pool, const Context& stop, const std::vector<std::string>& args, Writer& err,
              Logger& log) {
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

  const int64_t fileLimit = raiseDescriptorLimit();
  Server hub;
  hub.WireGuardPort = *wgPort;
  hub.MaxConns = *maxConns;
  hub.Idle = *idle;
  hub.Logf = log.func();
  hub.ErrorLog = &err;
  hub.Listening = [port = *port] { notifyReady(tunnelStatus(port, 0)); };
  installMemoryReserve();
  pool.grow(usableCpuCount());
  hub.ConnectionExecutor = [&pool] { return pool.next(); };
  log.logf(
      "version %s: listening on 127.0.0.1:%d, relaying to WireGuard on 127.0.0.1:%d (at most %d "
      "tunnels)",
      kVersion, *port, *wgPort, *maxConns);
  // Counted once the I/O threads hold their descriptors. A limit that cannot hold every tunnel
  // lowers the registry's own limit to what it holds, so that a full hub still answers 503 with
  // descriptors to spare instead of failing its accepts.
  const int64_t open = openDescriptors();
  if (int64_t fits = tunnelsWithin(fileLimit, open); fits < *maxConns) {
    fits = std::max<int64_t>(fits, 1);  // 0 would mean no limit at all
    log.logf(
        "descriptor limit %d holds %d tunnels, not %d: upgrades past %d are answered 503; a "
        "limit of %d (LimitNOFILE, ulimit -n) holds them all",
        fileLimit, fits, *maxConns, fits, descriptorsFor(*maxConns, open));
    hub.MaxConns = fits;
  }

  // The listener runs on the stop context's thread and the tunnels on the pool; this thread only
  // waits for the end.
  auto serve = [&]() -> net::awaitable<Error> {
    using namespace net::experimental::awaitable_operators;
    if (!notifyWanted()) co_return co_await hub.ListenAndServe(stop, *port);
    notifyAtStop(stop);
    auto ended = co_await (hub.ListenAndServe(stop, *port) || reportTunnels(hub, *port));
    co_return std::get<0>(std::move(ended));
  };
  auto done = net::co_spawn(stop.executor(), serve(), net::use_future);
  Error e;
  try {
    e = done.get();
  } catch (const std::exception& ex) {
    e = Error(std::string(ex.what()));
  }
  if (!e || e.is(errc::service_closed)) {
    log.print("stopped");
    return 0;
  }
  log.logf("cannot serve: %v", e);
  return 1;
}

}  // namespace vell
