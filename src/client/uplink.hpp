#pragma once
// The client's own connections (to the hub, or to its proxy) leave by the machine's real uplink,
// also when WireGuard routes everything through the tunnel they carry (a full tunnel): the way
// out is worked out from the kernel's routes, and a hub's name that cannot be looked up while
// the tunnel is down is reached at the address it last had.
#include "base/error.hpp"
#include "client/net_watch.hpp"
#include "net/rtnetlink.hpp"
#include "net/stop.hpp"
#include "text/log.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vell {

// The kernel's answers that the way out is worked out from (routeTo and mainTableRouteTo in
// production; tests script them).
struct RouteFacts {
  std::function<ErrorOr<std::optional<RouteFact>>(const boost::asio::ip::address&, int oif)>
      routeTo = [](const boost::asio::ip::address& a, int oif) { return vell::routeTo(a, oif); };
  std::function<ErrorOr<std::optional<RouteFact>>(const boost::asio::ip::address&)> mainRouteTo =
      [](const boost::asio::ip::address& a) { return mainTableRouteTo(a); };
};

// The way a connection to `to` should take. The main table is the machine's own view of its
// uplinks; when the policy rules send `to` to another table (wg-quick's `not fwmark ... table
// ...` for a full tunnel) and the main table would take another interface, the connection is to
// be bound to the main table's interface, so that it never enters the tunnel it carries.
ErrorOr<std::optional<Way>> wayOut(const RouteFacts& kernel, const boost::asio::ip::address& to);

// The facts of NetWatch as the kernel gives them: wayOut over its routes, and its clocks.
NetFacts kernelNetFacts();

// The addresses that names last resolved to, for a look-up that cannot be answered while the
// tunnel is down (the name server may sit behind it). Used on the client's strand only.
class RememberedNames {
 public:
  // How long a look-up may take while an address is remembered for its name: a resolver behind
  // the dead tunnel would otherwise hold every reconnection for its whole timeout.
  static constexpr Duration kLookupWhenRemembered = std::chrono::seconds(1);

  // Looks host:port up through resolveTCP on ex and remembers the answer; when the resolver
  // cannot answer (no reply, a failing server: not "no such name") and an answer is remembered,
  // gives that one and logs it, once for the life of the process. The look-up after such a
  // fall-back takes the attempt's whole time again.
  boost::asio::awaitable<ErrorOr<std::vector<boost::asio::ip::tcp::endpoint>>> resolve(
      const Context& attempt, boost::asio::any_io_executor ex, const std::string& host,
      const std::string& port, const LogFunc& log);

 private:
  struct Remembered {
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
    bool fellBack = false;  // the last look-up gave no answer and these were used
  };
  std::vector<boost::asio::ip::tcp::endpoint> fallBack(const std::string& key,
                                                       const std::string& host, const Error& why,
                                                       const LogFunc& log);
  std::map<std::string, Remembered> last_;
  bool logged_ = false;
};

}  // namespace vell
