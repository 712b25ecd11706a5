#pragma once
// Client mode: the Client record, the connection to the hub (TCP, TLS, upgrade) with the
// certificate fallback, and the supervisor that keeps one tunnel standing and relays over it.
#include "base/error.hpp"
#include "client/certificates.hpp"
#include "client/held_datagrams.hpp"
#include "client/hub_stream.hpp"
#include "client/net_watch.hpp"
#include "client/proxy.hpp"
#include "client/tls_verify.hpp"
#include "client/uplink.hpp"
#include "net/address.hpp"
#include "net/dial.hpp"
#include "net/stop.hpp"
#include "text/duration.hpp"
#include "text/log.hpp"
#include "tunnel/frame.hpp"
#include "tunnel/protocol.hpp"
#include "tunnel/queue_beyond.hpp"
#include "tunnel/udp_segmentation.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vell {

// The hub text as the client dials it: port 443 added when it has none.
std::string completeHub(std::string_view hub);

// One connection's writer, stream and probe, as the relay's activities share them (client.cpp).
struct ClientTunnel;

// The one object of client mode. The settings are written by runClient before Bind and Run and
// only read afterwards. Every activity of the client runs on the strand that Bind makes.
class Client {
 public:
  std::string Listen;
  std::string Hub;
  std::string ServerName;
  CertPool RootCAs;  // absent: the system's trusted roots
  bool Insecure = false;
  bool InsecureFallback = false;
  ProxyFunc Proxy;  // absent: always connect directly
  LogFunc Logf;     // absent: silence

  // Times of the relay and the hub connection; zero or negative stands for the default. Tests
  // shorten them.
  Duration AttemptTimeout{};     // one connect attempt, dial to upgrade answer: 20 s
  Duration ReadTimeout{};        // one frame from the hub: 90 s
  Duration KeepaliveInterval{};  // 25 s
  Duration AfterConnection{};    // the wait after a connection ended: 1 s
  Duration ProbeQuiet{};         // silence from the hub before leaving datagrams probe: 1 s
  Duration ProbeWait{};          // a probe's wait for a sign of life past a round trip: 1.5 s
  // No sign of life from the hub for this long, and datagrams wait for a probe's answer:
  // KeepaliveInterval + 5 s.
  Duration SilenceLimit{};
  // The clock that datagrams held for the next tunnel age by; absent: the steady clock. Tests
  // move it by hand.
  StreamWatch::Now HeldClock = nullptr;
  // How long a logged pause really waits; absent: the pause itself. Tests scale it down so that
  // the schedule 1s, 2s, 4s, ... 30s can be checked without sleeping.
  std::function<Duration(Duration)> PauseWait;
  // The queue beyond the entrance for the connection `socket` (negative: none), read on the
  // client's strand; absent: the one the connection keeps on the uplink (PathQueue). Tests
  // script it.
  std::function<QueueBeyond(int socket)> Beyond;

  std::atomic<int64_t> Connects{0};
  // Datagrams from the local peer dropped at the entrance: by the queue rule (a full uplink), and
  // those that came while no tunnel stood and were not held for the next one, or were held too
  // long.
  std::atomic<int64_t> Dropped{0};

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Opens the loopback UDP socket at Listen on a strand of ex; that strand then carries every
  // activity of the client.
  Error Bind(const boost::asio::any_io_executor& ex);
  // The address the socket is bound to (with the port actually chosen).
  boost::asio::ip::udp::endpoint localEndpoint() const;

  // Keeps one tunnel standing until stop is done. Requires a successful Bind; runs on the
  // client's strand and is called once.
  boost::asio::awaitable<void> Run(Context stop);

  // One tunnel stream to the hub, with the certificate fallback; runs on the client's strand.
  boost::asio::awaitable<HubConn> connect(const Context& stop);
  // One attempt of at most AttemptTimeout. handshakeFailed tells the fallback where it failed.
  boost::asio::awaitable<HubConn> connectOnce(const Context& stop, bool skipVerify,
                                              bool* handshakeFailed = nullptr);

  std::string serverName() const;
  // The Host value and the whole upgrade request, byte for byte.
  std::string hostValue() const;
  std::string upgradeRequest() const;

  template <class... Args>
  void logf(std::string_view fmt, const Args&... args) const {
    if (Logf) Logf(sprintf(fmt, args...));
  }

  // Whether a datagram received on the local socket is relayed; learns the peer from it.
  bool accept(const boost::asio::ip::udp::endpoint& sender, size_t n);

  bool unverified() const { return unverify.load(); }
  const boost::asio::strand<boost::asio::any_io_executor>& strand() const { return *strand_; }

 private:
  boost::asio::awaitable<void> supervise(Context stop);
  boost::asio::awaitable<void> readUDP();
  boost::asio::awaitable<void> watchStop(Context stop);
  boost::asio::awaitable<Error> serve(std::shared_ptr<HubStream> stream);
  ErrorOr<std::optional<ProxyURL>> proxyFor() const;
  boost::asio::awaitable<Error> handshake(const Context& attempt, HubStream& stream,
                                          bool skipVerify);
  boost::asio::awaitable<Error> upgrade(const Context& stop, const Context& attempt,
                                        HubStream& stream);
  boost::asio::awaitable<ErrorOr<bufferedConn>> dial(const Context& attempt,
                                                     const std::optional<ProxyURL>& proxy);
  boost::asio::awaitable<bool> pause(Duration d, const Context& stop);
  // The network watch: the kernel's events and the clocks, judged by netWatch_.
  boost::asio::awaitable<void> watchNetwork(Context stop);
  boost::asio::awaitable<void> watchKernel();
  void networkChanged(NetChange c);
  // Whether the connection may stand: false when the way moved while it was being made.
  bool followConnection(HubStream& stream, bool changedSinceDial);
  DialHooks dialHooks();

  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand_;
  std::unique_ptr<boost::asio::ip::udp::socket> udp;
  UdpSegmentation segmentation_;  // udp's, learnt by the first connection that sends on it
  std::atomic<std::shared_ptr<const boost::asio::ip::udp::endpoint>> peer;
  // The reader's own copy of the peer, so that a datagram from it costs no atomic load.
  boost::asio::ip::udp::endpoint peerSeen_;
  std::atomic<std::shared_ptr<frameWriter<HubStream::Io>>> cur;
  // The TCP socket beneath cur, for the queue it keeps on its path; -1 between tunnels.
  std::atomic<int> curSocket{-1};
  std::atomic<bool> unverify{false};

  // The way to the hub, all on the strand. A change ends the connection that stands (cur), the
  // attempt under way (trying_) and the pause (bell_), and counts in changes_.
  NetWatch netWatch_{kernelNetFacts()};
  RememberedNames names_;
  std::optional<boost::asio::ip::address> lastPeer_;  // the address dialled last (hub or proxy)
  std::optional<Way> lastWay_;                        // the way that dial took
  uint64_t changes_ = 0;
  NetChange lastChange_ = NetChange::None;
  std::optional<Context> trying_;
  std::optional<boost::asio::steady_timer> bell_;
  // The tunnel that stands, for the reader's probes; null between tunnels. On the strand only.
  ClientTunnel* tunnel_ = nullptr;
  // What came from the local peer while no tunnel stood, or while the one that stood was in
  // doubt. On the strand only.
  HeldDatagrams held_;
  // The last connection ended in doubt (long silent): the next try goes without a pause.
  bool endedInDoubt_ = false;
};

}  // namespace vell
