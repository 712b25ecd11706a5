#pragma once
// The kernel's view of the machine's network through rtnetlink: the address, route, rule and
// link events of one netlink socket, and the route the kernel would take to a destination now.
// Facts only: which of them matter for a connection is decided above.
#include "base/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace vell {

// One announcement of the kernel's.
struct NetEvent {
  enum Kind : uint8_t {
    AddressAdded,
    AddressRemoved,
    LinkChanged,  // a link appeared or its flags changed; linkUp tells its state now
    LinkRemoved,
    RouteAdded,
    RouteRemoved,
    RuleChanged,  // a policy rule was added or removed
    Lost,         // the kernel dropped announcements (the socket's buffer ran full)
  };
  Kind kind = Lost;
  int ifindex = 0;                   // Address*, Link*, Route* (the route's interface, or 0)
  boost::asio::ip::address address;  // Address*: the address
  bool linkUp = false;               // LinkChanged: administratively up and carrier present
};

// The route the kernel gives for a destination: its interface, the source address it would
// choose, and the table it was found in.
struct RouteFact {
  int oif = 0;
  std::optional<boost::asio::ip::address> source;
  uint32_t table = 0;
};

// RT_TABLE_MAIN: the table that holds the machine's own view of its links; RT_TABLE_LOCAL: the
// machine's own addresses.
inline constexpr uint32_t kMainTable = 254;
inline constexpr uint32_t kLocalTable = 255;

// The route the kernel would choose now for a socket that sends to dest, through the policy
// rules as an unmarked socket meets them; with oif, for a socket bound to that interface. None
// when there is no way (unreachable); an error when the kernel could not be asked.
ErrorOr<std::optional<RouteFact>> routeTo(const boost::asio::ip::address& dest, int oif = 0);

// The route of the main table alone that covers dest (the longest prefix, then the lowest
// metric), as if no policy rule sent it elsewhere; its source is the route's preferred source
// when it names one. None when the main table has no route for it.
ErrorOr<std::optional<RouteFact>> mainTableRouteTo(const boost::asio::ip::address& dest);

// The address, route, rule and link events of both families, on one netlink socket that lives
// on the executor given. Used from that executor only.
class NetEvents {
 public:
  static ErrorOr<NetEvents> open(const boost::asio::any_io_executor& ex);

  // Waits for the next announcements and gives all that are there. Cancellable; an error only
  // when the socket fails.
  boost::asio::awaitable<ErrorOr<std::vector<NetEvent>>> next();

 private:
  explicit NetEvents(boost::asio::posix::stream_descriptor s) : socket_(std::move(s)) {}
  boost::asio::posix::stream_descriptor socket_;
};

// Reads the events of one netlink datagram (a batch of messages) into out; for tests and the
// reader. Messages that are not events are skipped.
void parseNetEvents(const void* data, size_t len, std::vector<NetEvent>& out);

}  // namespace vell
