#pragma once
// Whether the way to the hub changed: the client's judgement of the kernel's network events and
// of its clocks, for the supervisor, which then ends the connection that stands (or the pause it
// waits in) and connects again at once. Only what touches the way to the address the client
// connects to (the hub, or the proxy in use) counts: its local address gone, its link down, the
// route to it leaving by another interface or source now, or the machine having slept.
#include "base/error.hpp"
#include "net/rtnetlink.hpp"
#include "text/duration.hpp"

#include <boost/asio/ip/address.hpp>

#include <functional>
#include <optional>
#include <span>

namespace vell {

// How the client's own connection to one address leaves the machine.
struct Way {
  int oif = 0;  // the interface
  std::optional<boost::asio::ip::address> source;
  bool bound = false;  // bound to oif, past routes that would send it into a full tunnel
  bool operator==(const Way&) const = default;
};

// What the judgement asks: the way a new connection to an address would take now (none: no way;
// an error: the kernel could not be asked, so nothing is judged), and the time slept since boot.
// The client asks the kernel (wayOut, sleptSinceBoot); tests script them.
struct NetFacts {
  std::function<ErrorOr<std::optional<Way>>(const boost::asio::ip::address& to)> wayTo;
  std::function<Duration()> slept;
};

enum class NetChange { None, Network, Sleep };

// The supervisor's view of the way to the hub. Used on the client's strand only.
class NetWatch {
 public:
  // A sleep shorter than this is no sleep: the two clocks' readings differ by microseconds, and a
  // machine that was away for less than a second lost nothing that TCP does not ride out.
  static constexpr Duration kSleptEnough = std::chrono::seconds(1);

  explicit NetWatch(NetFacts facts);

  // A connection to peer stands, by way (its own local address as source).
  void follow(const boost::asio::ip::address& peer, const Way& way);
  // No connection stands; the next one goes to peer when it is known. The way to it now is what
  // later changes are measured against.
  void between(std::optional<boost::asio::ip::address> peer);

  // Judges a batch of the kernel's events (and the clocks). A change is reported once: what
  // follows is measured against the way after it.
  NetChange judge(std::span<const NetEvent> events);
  // Judges the clocks alone: at a wake-up that is no network event (the clock set, a resume).
  NetChange judgeClocks();

 private:
  NetChange changed(NetChange c);
  bool touchesConnection(const NetEvent& e) const;
  bool wayMoved(const std::optional<Way>& now) const;

  NetFacts facts_;
  Duration slept_{};
  std::optional<boost::asio::ip::address> peer_;
  bool connected_ = false;
  std::optional<Way> way_;  // connected: the connection's; between: the way when last judged
};

}  // namespace vell
