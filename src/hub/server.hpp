#pragma once
// The hub: the Server record with its registry of open tunnels (registry.cpp), the relay between
// a tunnel stream and WireGuard's UDP port (tunnel.cpp), the upgrade endpoint and the serving
// lifecycle (server.cpp); what it reads from request headers is in request_headers.hpp.
#include "base/error.hpp"
#include "hub/http_service.hpp"
#include "hub/metrics.hpp"
#include "hub/request_headers.hpp"
#include "net/stop.hpp"
#include "net/wait_group.hpp"
#include "net/watch.hpp"
#include "text/duration.hpp"
#include "text/format.hpp"
#include "text/log.hpp"
#include "tunnel/protocol.hpp"
#include "tunnel/queue_beyond.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>

namespace vell {

template <class Next>
struct TunnelLink;
template <class Stream>
class frameWriter;

// The one object of the hub. The settings are written before serving and only read afterwards;
// the registry operations are safe from any thread or strand.
class Server {
 public:
  int64_t WireGuardPort = 0;
  int64_t MaxConns = 0;             // 0 or less: no limit
  Duration Idle{0};                 // 0 or less: 180 s
  Duration WriteTimeout{0};         // 0 or less: 15 s
  LogFunc Logf;                     // empty: silence
  Writer* ErrorLog = nullptr;       // the HTTP service's own diagnostics; null: silence
  std::function<void()> Listening;  // called once the listener is open; empty: nothing
  // Where each new connection lives (the I/O threads in turn, each context run by its one
  // thread); empty: a strand of the listener's executor.
  std::function<boost::asio::any_io_executor()> ConnectionExecutor;
  // Runs as each tunnel is admitted, on its strand; empty: nothing. Tests make it fail the way
  // an allocation or a fault in one tunnel would.
  std::function<void()> Admitting;
  // The queue beyond a tunnel's entrance, for the tunnel whose connection to the front is
  // `socket`, read on the tunnel's thread; empty: what the front holds (FrontQueue). Tests
  // script it.
  std::function<QueueBeyond(int socket)> Beyond;

  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Duration idle() const;
  Duration writeTimeout() const;
  template <class... Args>
  void logf(std::string_view fmt, const Args&... args) const {
    if (Logf) Logf(sprintf(fmt, args...));
  }

  // A taken-over connection with its watch, read buffer and counts.
  struct Link;
  using LinkWriter = frameWriter<WatchedStream<boost::asio::ip::tcp::socket>>;

  // Admits a tunnel unless the hub is closed or full. The registry keeps the tunnel's watch,
  // which closes it from any thread.
  bool track(const std::shared_ptr<StreamWatch>& conn);
  // Removes an admitted tunnel; called exactly once per admission.
  void untrack(const std::shared_ptr<StreamWatch>& conn);
  int64_t ConnCount() const;
  // Closes every open tunnel, then completes once every admitted tunnel has been removed.
  boost::asio::awaitable<void> CloseConns();
  // No tunnel is admitted any more; then CloseConns.
  boost::asio::awaitable<void> Shutdown();

  // Runs one tunnel on the stream's strand until it ends; by then the stream is closed and
  // both loops have finished. udp must be connected to WireGuard and live on the same strand.
  boost::asio::awaitable<void> relay(std::shared_ptr<Link> conn, boost::asio::ip::udp::socket& udp);

  // The hub's router: "/vell-tunnel", "/healthz" and "/metrics".
  Router Handler();
  boost::asio::awaitable<void> handleTunnel(HttpExchange& ex);

  // Listens on 127.0.0.1:port (IPv4 only) and serves until the stop context is done.
  boost::asio::awaitable<Error> ListenAndServe(const Context& stop, int64_t port);
  // Serves on a listening socket until the stop context is done (no error) or serving fails
  // (its error). Either way the HTTP service is closed and every tunnel has ended on return.
  boost::asio::awaitable<Error> Serve(const Context& stop, boost::asio::ip::tcp::acceptor listener);

 private:
  boost::asio::awaitable<void> frameLoop(std::shared_ptr<Link> conn,
                                         boost::asio::ip::udp::socket& udp, LinkWriter& writer);
  boost::asio::awaitable<void> datagramLoop(std::shared_ptr<Link> conn,
                                            boost::asio::ip::udp::socket& udp, LinkWriter& writer);
  // The steps of handleTunnel.
  bool refuseUnlessUpgrade(HttpExchange& ex);
  bool openWireGuardSocket(boost::asio::ip::udp::socket& udp);
  std::shared_ptr<Link> admit(boost::asio::ip::tcp::socket& socket, std::string_view initial);
  boost::asio::awaitable<void> serveTunnel(std::shared_ptr<Link> conn,
                                           boost::asio::ip::udp::socket& udp,
                                           const std::string& client);

  // Closes since the last peak that make freed memory worth handing back to the system.
  static constexpr size_t kTrimAfterCloses = 32;

  mutable std::mutex mu_;  // guards conns_, peak_ and closed_
  std::unordered_set<std::shared_ptr<StreamWatch>> conns_;
  size_t peak_ = 0;  // the most tunnels open since memory was last handed back
  bool closed_ = false;
  WaitGroup wg_;
  Metrics metrics_;
};

}  // namespace vell
